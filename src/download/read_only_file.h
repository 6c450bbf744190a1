// The platform's part of reading the firmware file: a file opened for
// reading only. firmware_file.cpp keeps the rules (what is refused with
// which status line, the descrambling, the pieces of text) and meets the
// system only through this seam.
//
// One file a platform, chosen by the build: read_only_file_posix.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// What says whether a file has changed: its length and modification time.
struct FileStamp {
  uint64_t size = 0;
  int64_t modifiedSec = 0;
  int64_t modifiedNsec = 0;
  bool operator==(const FileStamp&) const = default;
};

class ReadOnlyFile {
 public:
  ReadOnlyFile();
  ~ReadOnlyFile();  // closes
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens `path` for reading only (never for writing: firmware on a
  // read-only share, or a file the operator may read but not change, can
  // be used), without waiting for anything (a FIFO must not wait for a
  // writer), and only when it is a regular file: a device's length says
  // nothing of what it would deliver. Closes an earlier file first. On
  // false, `reason` is the system's reason, or "" for a file that opens but
  // is not a regular file.
  bool Open(const std::string& path, std::string& reason);
  void Close();
  bool IsOpen() const;

  // The file's length and modification time now; false when they cannot
  // be read (or nothing is open).
  bool Stamp(FileStamp& stamp) const;
  // Reads up to `n` bytes from the current position on, going on after
  // short reads and interruptions: how many arrived (0 when the first read
  // fails or meets the end).
  size_t Read(uint8_t* out, size_t n);
  // Reads up to `n` bytes at `offset`, as Read does; the position is left
  // alone.
  size_t ReadAt(uint8_t* out, size_t n, uint64_t offset);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};
