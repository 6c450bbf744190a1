// The fixed list of target microcontrollers the system can identify.
#pragma once

#include <cstdint>
#include <string>

struct DeviceEntry {
  const char* name;    // null only in the end row
  uint16_t deviceId;   // as reported by the bootloader (ID reply bytes 0, 1)
  uint16_t processId;  // upper four bits of ID reply byte 5
  int family;          // family code handed to CreateMemory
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
