// What ties a unit to the file written into it: the firmware file's
// SHA-256 and the unit's identity (device, product code, versions before
// and after), as log-only records of the job. A technician who finds a
// unit in the field finds its records by the file's digest (sha256sum) or
// by its device and versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "download/download_job.h"

// The SHA-256 of `size` bytes, as 64 lower-case hex digits.
std::string Sha256Hex(const uint8_t* data, size_t size);

// The SHA-256 of the file at `path` as it is now, as 64 lower-case hex
// digits; "" when it is not a regular file (a FIFO is not read: that would
// take the job's own bytes), cannot be read, or is larger than any firmware
// file the job takes could be (kMaxDigestedFileSize).
std::string FileSha256(const std::string& path);
inline constexpr size_t kMaxDigestedFileSize = 64u << 20;

// "Firmware File SHA-256 : <digest> \r\n": the job's first record.
std::string FileDigestRecord(const std::string& sha256);

// "Target Identity : <device> (Device ID 0x00ff, Process ID 3), P Code:13500,
// App Ver:2.4, Boot Ver:2.5 \r\n", the versions as this pass read them
// (`versionsRead`) or "versions not read".
std::string TargetIdentityRecord(const DeviceEntry& device, bool versionsRead,
                                 const VersionInfo& versions);

// The job's closing trace: the device, the versions before anything was
// written, what the job knows of the versions after (the bootloader version
// read in its last version read, the application version of the file as
// written when the application pass completed), the file's digest and how
// the job ended ("programmed", "failed", "stopped").
std::string UnitTraceRecord(const DownloadReport& report,
                            DownloadOutcome outcome);
