#include "download/unit_trace.h"

#include <vector>

#include "download/read_only_file.h"
#include "download/sha256.h"
#include "target/format.h"

namespace {

std::string VersionPair(const VersionInfo& v) {
  return "App Ver:" + VersionText(v.appVersion) +
         " Boot Ver:" + VersionText(v.bootVersion);
}

}  // namespace

std::string DigestHex(const unsigned char* digest, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

std::string Sha256Hex(const uint8_t* data, size_t size) {
  Sha256 sha;
  sha.Add(data, size);
  return sha.Hex();
}

std::string FileSha256(const std::string& path) {
  // Only a regular file is read: opening a FIFO would wait for a writer,
  // and reading it would take the bytes the job is to program. The file
  // is read through the firmware file's own reader (read_only_file.h),
  // which names it as the system does (wide names on Windows).
  ReadOnlyFile file;
  std::string reason;
  FileStamp stamp;
  if (!file.Open(path, reason) || !file.Stamp(stamp) ||
      stamp.size > kMaxDigestedFileSize)
    return "";
  Sha256 sha;
  std::vector<uint8_t> chunk(64 * 1024);
  size_t total = 0;
  for (;;) {
    const size_t got = file.Read(chunk.data(), chunk.size());
    if (got == 0) break;
    total += got;
    if (total > kMaxDigestedFileSize) return "";  // grew while read
    sha.Add(chunk.data(), got);
  }
  // Short of the length it had: a read failed (or the file shrank).
  if (total < stamp.size) return "";
  return sha.Hex();
}

std::string FileDigestRecord(const std::string& sha256) {
  return "Firmware File SHA-256 : " + sha256 + " \r\n";
}

std::string TargetIdentityRecord(const DeviceEntry& device, bool versionsRead,
                                 const VersionInfo& versions) {
  std::string text = Format(
      "Target Identity : %s (Device ID 0x%04x, Process ID %u), ",
      device.name != nullptr ? device.name : "?",
      static_cast<unsigned>(device.deviceId),
      static_cast<unsigned>(device.processId));
  if (!versionsRead) return text + "versions not read \r\n";
  return text + "P Code:" + std::to_string(versions.productCode) + ", " +
         "App Ver:" + VersionText(versions.appVersion) + ", " +
         "Boot Ver:" + VersionText(versions.bootVersion) + " \r\n";
}

std::string UnitTraceRecord(const DownloadReport& r, DownloadOutcome outcome) {
  std::string text = "Unit Trace : ";
  if (!r.identified || r.device.name == nullptr) {
    text += "target not identified";
  } else {
    text += Format("%s (Device ID 0x%04x)", r.device.name,
                   static_cast<unsigned>(r.device.deviceId));
    if (r.versionsBeforeRead) {
      text += ", P Code:" + std::to_string(r.versionsBefore.productCode) +
              ", Before: " + VersionPair(r.versionsBefore);
    } else {
      text += ", Before: versions not read";
    }
    // After: what the job knows. The bootloader version as last read (after
    // a bootloader pass the next pass reads it again); the application is
    // known only as the file's version as written: the unit was restarted
    // and not read again.
    text += ", After: Boot Ver:" +
            (r.targetVersionRead ? VersionText(r.targetVersion.bootVersion) +
                                       " (read)"
                                 : std::string("not read"));
    if (r.bootloaderWritten) text += " (bootloader written)";
    if (outcome != DownloadOutcome::Programmed) {
      text += " App: not programmed";
    } else if (r.fileVersionRead) {
      text += " App Ver:" + VersionText(r.fileAppVersion) + " (written)";
    } else {
      text += " App: the file's image (written; the family has no versions)";
    }
  }
  text += ", File SHA-256 : " +
          (r.fileSha256.empty() ? std::string("not read") : r.fileSha256);
  switch (outcome) {
    case DownloadOutcome::Programmed: text += ", programmed"; break;
    case DownloadOutcome::Stopped: text += ", stopped"; break;
    case DownloadOutcome::Failed: text += ", failed"; break;
  }
  return text + " \r\n";
}
