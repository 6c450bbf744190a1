// The registry of target families, the one place a family is named: the
// device table's kind column (target/device_table.h) chooses the family of
// a chip, and the family names itself (in JSON, for the operator, as the
// `--family` value of the command line), says what its bootloader can do
// and makes its programmer. A new family is a folder beside pic/ and sam/
// (the build picks up its library by itself), a kind and its chips' rows in
// the device table, and one row in families.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output/clock.h"
#include "output/sink.h"
#include "serial/channel.h"
#include "target/device_table.h"
#include "target/programmer.h"

struct TargetFamily {
  FamilyKind kind = FamilyKind::Pic;  // the device table's rows it serves
  const char* name = "";              // in JSON: "pic", "s3f8", "none"
  const char* label = "";             // for the operator: "PIC", "S3F8"
  // The `--family` value that names it (null: none; nothing of a family
  // without a programmer can be read), and older values still taken for it
  // (null-terminated; none when null).
  const char* option = nullptr;
  const char* const* aliases = nullptr;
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

// The family of a device table row (the end row, a device the table does
// not know, is served as the PIC chips are).
const TargetFamily& FamilyOfDevice(const DeviceEntry& device);

// The family of the first table row with this device ID, as a row's
// deviceId names it; a device ID the table does not know: as the end row.
const TargetFamily& FamilyOfDevice(uint16_t deviceId);

// The family whose `--family` value or one of whose aliases is `value`
// (case-sensitive), or null.
const TargetFamily* FamilyByOption(std::string_view value);

// The families that have a `--family` value, in the registry's order (the
// default, pic, first).
std::vector<const TargetFamily*> FamiliesWithOption();

// Every value `--family` takes: each family's value, then its aliases.
std::vector<std::string> FamilyOptionValues();

// The families' values joined by `separator` ("pic|s3f8" for "|"): the
// help's list, which leaves the aliases out.
std::string FamilyOptionList(std::string_view separator);

// The family whose programmer serves before the device is known: the
// handshake (every bootloader answers the identification request alike)
// and a firmware file's conversion, which no family shapes. Also the
// `--family` default.
const TargetFamily& DefaultFamily();
