#include "download/unit_trace.h"

// The one-shot SHA-256 functions are deprecated in OpenSSL 3 in favour of
// EVP, whose provider machinery, linked in statically, costs every start of
// the command line a millisecond and a hundred page faults for a digest
// taken once a job; these pull in only the digest itself.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "target/format.h"

namespace {

// The digest is OpenSSL's (libcrypto): a well-kept implementation that
// Debian maintains and audits, rather than one of our own.
class Sha256 {
 public:
  Sha256() { ok_ = SHA256_Init(&context_) == 1; }
  void Add(const void* data, size_t size) {
    if (ok_ && size > 0) ok_ = SHA256_Update(&context_, data, size) == 1;
  }
  // The digest as hex digits; "" when the library failed.
  std::string Hex() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (!ok_ || SHA256_Final(digest, &context_) != 1) return "";
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 0x0F];
    }
    return hex;
  }

 private:
  SHA256_CTX context_{};
  bool ok_ = false;
};

std::string VersionPair(const VersionInfo& v) {
  return "App Ver:" + VersionText(v.appVersion) +
         " Boot Ver:" + VersionText(v.bootVersion);
}

}  // namespace

std::string Sha256Hex(const uint8_t* data, size_t size) {
  Sha256 sha;
  sha.Add(data, size);
  return sha.Hex();
}

std::string FileSha256(const std::string& path) {
  // Only a regular file is read: opening a FIFO would wait for a writer,
  // and reading it would take the bytes the job is to program.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return "";
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxDigestedFileSize) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  Sha256 sha;
  std::vector<char> chunk(64 * 1024);
  size_t total = 0;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    total += got;
    if (total > kMaxDigestedFileSize) return "";  // grew while read
    sha.Add(chunk.data(), got);
  }
  if (in.bad()) return "";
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
