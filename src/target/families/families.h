// Where a target family is wired in: the bootloader's device ID (the ID
// reply's bytes 0 and 1, as in the device table) chooses the family, and the
// family names itself and makes its programmer. A new family is a folder
// beside pic/ and sam/ and one row in families.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "output/clock.h"
#include "output/sink.h"
#include "serial/channel.h"
#include "target/programmer.h"

// A row that serves every device ID no other row names.
inline constexpr int kAnyOtherDevice = -1;

struct TargetFamily {
  int deviceId = kAnyOtherDevice;  // the device ID it serves
  const char* name = "";           // in JSON: "pic", "s3f8", "none"
  const char* label = "";          // for the operator: "PIC", "S3F8"
  const char* option = nullptr;    // `info --family` value; null: none
  // The family code `info` parses a file with when it is told only the
  // family (a file does not say which chip of it it is for).
  int fileFamilyCode = 0;
  // The bootloader reports version addresses and a version flag, the
  // firmware files carry a product code and an application version that
  // the job checks, and the bootloader can be replaced by the job.
  bool versioned = false;
  // The bootloader has a read command, so what was written can be read
  // back and compared.
  bool readsBack = false;
  // The image's addresses count 16-bit program units rather than bytes.
  bool unitAddresses = false;
  // Makes the family's programmer on `channel` (may be null when no target
  // is attached); null: no programmer serves the family, and nothing but
  // the handshake may be sent to it.
  std::unique_ptr<CProgramer> (*make)(CCommChannel* channel, Clock& clock,
                                      OperatorPrompt& prompt) = nullptr;
};

// The family serving `deviceId`: the first row naming it, else the row for
// any other device.
const TargetFamily& FamilyOfDevice(uint16_t deviceId);

// The family whose `info --family` value is `option`, or null.
const TargetFamily* FamilyByOption(std::string_view option);

// The family whose programmer serves before the device is known: the
// handshake (every bootloader answers the identification request alike)
// and a firmware file's conversion, which no family shapes.
const TargetFamily& DefaultFamily();
