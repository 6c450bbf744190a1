// The fixed list of target microcontrollers the system can identify.
#pragma once

#include <cstdint>
#include <string>

// The kind of bootloader a chip runs, which decides how it is spoken to:
// the registry (target/families) gives each kind its names, its traits and
// its programmer, and the virtual target plays a row by its kind.
enum class FamilyKind : uint8_t {
  Pic,           // the PIC24 / dsPIC bootloader, word-addressed
  S3f8,          // the S3F8 bootloader, byte-addressed
  NoProgrammer,  // identified, but nothing may be sent to it
};

struct DeviceEntry {
  const char* name;    // null only in the end row
  uint16_t deviceId;   // as reported by the bootloader (ID reply bytes 0, 1)
  uint16_t processId;  // upper four bits of ID reply byte 5
  int family;          // family code handed to CreateMemory
  // A device not in the table (the end row) is handled as the PIC chips
  // are: the handshake every bootloader answers is the PIC one.
  FamilyKind kind = FamilyKind::Pic;
};

// Family codes.
enum : int {
  kFamilyDsPic30F = 0,
  kFamilyDsPic33F = 1,
  kFamilyPic24H = 2,
  kFamilyPic24F = 3,
  kFamilyS3F828B = 0x65,
  kFamilyS3F84ZB = 0x66,
  kFamilyATmega128 = 0xC9,
};

constexpr int kDeviceCount = 81;

// The 81 rows followed by the end row (null name, all numbers 0). Order is
// significant: the look-up takes the first match.
extern const DeviceEntry kDeviceTable[kDeviceCount + 1];

// Walks the table from row 0 and returns the first row whose deviceId and
// processId both match, or the end row.
DeviceEntry LookupDevice(uint16_t deviceId, uint16_t processId);

// The first row with this name (case-sensitive), or null.
const DeviceEntry* FindDeviceByName(const std::string& name);
