/*
 * Maps the two IDs a target reports, a device ID and a process ID, to a chip's name, family and
 * bootloader kind, and maps a name back to its row. kDeviceTable ends with a row whose name is
 * null. Both lookups walk it from the start and stop at that row, so it must stay last.
 * LookupDevice returns a copy of a row, or of that end row when nothing matches, so callers test
 * the name for null. FindDeviceByName returns a pointer into the table, or null.
 */
#include "target/device_table.h"

// Rows 0..27 dsPIC30F, 28..55 dsPIC33F, 56..68 PIC24H, 69..77 PIC24F, then
// the two S3F8 chips (device ID 1) and the ATmega128 (device ID 2). Equal
// device IDs with different process IDs are different chips. The last
// column says which bootloader the chip runs.
const DeviceEntry kDeviceTable[kDeviceCount + 1] = {
    {"dsPIC30F2010", 0x0040, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F2011", 0x00C0, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F2011", 0x0240, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F2012", 0x00C2, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F2012", 0x0241, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F3010", 0x01C0, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F3011", 0x01C1, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F3012", 0x00C1, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F3013", 0x00C3, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F3014", 0x0160, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F4011", 0x0101, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F4012", 0x0100, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F4013", 0x0141, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F5011", 0x0080, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F5013", 0x0081, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F5015", 0x0200, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F5016", 0x0201, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F6010", 0x0188, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F6010A", 0x0281, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F6011", 0x0192, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F6011A", 0x02C0, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F6012", 0x0193, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F6012A", 0x02C2, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F6013", 0x0197, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F6013A", 0x02C1, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F6014", 0x0198, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F6014A", 0x02C3, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC30F6015", 0x0280, 1, kFamilyDsPic30F, FamilyKind::Pic},
    {"dsPIC33FJ64GP206", 0x00C1, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ64GP306", 0x00CD, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ64GP310", 0x00CF, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ64GP706", 0x00D5, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ64GP708", 0x00D6, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ64GP710", 0x00D7, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128GP206", 0x00D9, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128GP306", 0x00E5, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128GP310", 0x00E7, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128GP706", 0x00ED, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128GP708", 0x00EE, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128GP710", 0x00EF, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ256GP506", 0x00F5, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ256GP510", 0x00F7, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ256GP710", 0x00FF, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ64MC506", 0x0089, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ64MC508", 0x008A, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ64MC510", 0x008B, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ64MC706", 0x0091, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ64MC710", 0x0097, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128MC204", 0x0623, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128MC506", 0x00A1, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128MC510", 0x00A3, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128MC706", 0x00A9, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128MC708", 0x00AE, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ128MC710", 0x00AF, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ256MC510", 0x00B7, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"dsPIC33FJ256MC710", 0x00BF, 3, kFamilyDsPic33F, FamilyKind::Pic},
    {"PIC24HJ64GP206", 0x0041, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ64GP210", 0x0047, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ64GP506", 0x0049, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ64GP510", 0x004B, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ128GP206", 0x005D, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ128GP210", 0x005F, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ128GP306", 0x0065, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ128GP310", 0x0067, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ128GP506", 0x0061, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ128GP510", 0x0063, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ256GP206", 0x0071, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ256GP210", 0x0073, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24HJ256GP610", 0x007B, 3, kFamilyPic24H, FamilyKind::Pic},
    {"PIC24FJ64GA006", 0x0405, 3, kFamilyPic24F, FamilyKind::Pic},
    {"PIC24FJ64GA008", 0x0408, 3, kFamilyPic24F, FamilyKind::Pic},
    {"PIC24FJ64GA010", 0x040B, 3, kFamilyPic24F, FamilyKind::Pic},
    {"PIC24FJ96GA006", 0x0406, 3, kFamilyPic24F, FamilyKind::Pic},
    {"PIC24FJ96GA008", 0x0409, 3, kFamilyPic24F, FamilyKind::Pic},
    {"PIC24FJ96GA010", 0x040C, 3, kFamilyPic24F, FamilyKind::Pic},
    {"PIC24FJ128GA006", 0x0407, 3, kFamilyPic24F, FamilyKind::Pic},
    {"PIC24FJ128GA008", 0x040A, 3, kFamilyPic24F, FamilyKind::Pic},
    {"PIC24FJ128GA010", 0x040D, 3, kFamilyPic24F, FamilyKind::Pic},
    {"S3F828B", 0x0001, 1, kFamilyS3F828B, FamilyKind::S3f8},
    {"S3F84ZB", 0x0001, 2, kFamilyS3F84ZB, FamilyKind::S3f8},
    {"ATmega128", 0x0002, 1, kFamilyATmega128, FamilyKind::NoProgrammer},
    {nullptr, 0, 0, 0},
};

// Both IDs must match. A device ID alone can name two chips: 0x00C1 is dsPIC30F3012 with process
// ID 1 and dsPIC33FJ64GP206 with process ID 3. Likewise 0x0001 is S3F828B with 1 and S3F84ZB with
// 2. The first row that matches both wins.
DeviceEntry LookupDevice(uint16_t deviceId, uint16_t processId) {
  const DeviceEntry* row = kDeviceTable;
  // The name is tested first, so the end row's zero IDs are never compared and the walk cannot run
  // past the table.
  while (row->name != nullptr &&
         !(row->deviceId == deviceId && row->processId == processId)) {
    ++row;
  }
  // Returned by value. On no match this is the end row: null name, IDs 0.
  return *row;
}

// Exact, case-sensitive comparison of each row's name.
const DeviceEntry* FindDeviceByName(const std::string& name) {
  for (const DeviceEntry* row = kDeviceTable; row->name != nullptr; ++row) {
    // Some names appear twice with different IDs: dsPIC30F2011 is 0x00C0 and 0x0240, and
    // dsPIC30F2012 is 0x00C2 and 0x0241. The earlier row is returned, so a search by name never
    // reaches the later ones.
    if (name == row->name) return row;
  }
  // Null when no row has this name.
  return nullptr;
}
