// The product and version checks of a PIC-family download: the target read
// (before the file is converted), the file read (after it) and the
// operator's questions (in a pass that does not update the bootloader).
#pragma once

#include <cstdint>

#include "target/programmer.h"

// Where product code and application version lie in a firmware image, used
// when the target does not say.
constexpr uint32_t kDefaultProductCodeAddress = 0xC00;
constexpr uint32_t kDefaultAppVersionAddress = 0xC02;
constexpr uint32_t kDefaultAuxAddress = 0xBFE;

// What the job keeps of the target's identity from one pass to the next.
struct TargetIdentity {
  VersionInfo info;       // valid once `everRead` is true
  int versionFlag = 0;    // 0 until a read succeeds
  bool everRead = false;  // some version read of the job succeeded
  VersionAddresses addresses;
  int addressResult = 0;  // result of the latest version-address read
};

// The target read: ReadTargetVersion and, when it answered,
// ReadVersionAddresses. A failed read keeps the values of an earlier pass.
// When no addresses are known, posts "[Message] : Version Address Read -
// Fail \r\n" and uses 0xC00 / 0xC02 / 0xBFE. Returns whether the version
// was read in this pass.
bool ReadTargetIdentity(CProgramer& programmer, TargetIdentity& target);

// What the file read found in the converted image.
struct FileIdentity {
  uint16_t productCode = 0;
  uint16_t appVersion = 0;
  int versionFlag = 0;
};

// The file read: scans the image for product code, application version and
// version flag at the target's addresses. False (the job stops) when they
// cannot be read (two status lines and an error box) or when the file's
// version flag is 0 (the "File Version" box).
bool ReadFileIdentity(CProgramer& programmer, const uint8_t* image,
                      int imageSize, const VersionAddresses& addresses,
                      FileIdentity& file);

// Asks the operator before programming a file of another product or an
// older application version. 1 go on, 0 stop. Status lines go through
// `programmer`'s sink, questions through its prompt.
int CheckProductAndVersion(uint16_t targetProductCode, CProgramer& programmer,
                           uint16_t fileProductCode, uint16_t fileAppVersion,
                           uint16_t targetAppVersion, int targetFlag);
