// The firmware file on Windows: CreateFileW for reading only, with
// positioned ReadFile calls.
#include "download/read_only_file.h"

#include <windows.h>

#include <algorithm>

#include "output/win_text.h"

struct ReadOnlyFile::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
};

ReadOnlyFile::ReadOnlyFile() = default;

ReadOnlyFile::~ReadOnlyFile() { Close(); }

bool ReadOnlyFile::Open(const std::string& path, std::string& reason) {
  Close();
  // Others may read and even replace the file meanwhile, as on POSIX: the
  // stamp tells the job when it changed.
  HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    reason = SystemErrorText(GetLastError());
    return false;
  }
  // Only a file on a disk: a pipe or a device has no length to go by.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
    reason = "";
    CloseHandle(h);
    return false;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    reason = "Is a directory";
    CloseHandle(h);
    return false;
  }
  handle_ = std::make_unique<Handle>();
  handle_->file = h;
  return true;
}

void ReadOnlyFile::Close() {
  if (handle_) CloseHandle(handle_->file);
  handle_.reset();
}

bool ReadOnlyFile::IsOpen() const { return handle_ != nullptr; }

bool ReadOnlyFile::Stamp(FileStamp& stamp) const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle_ || !GetFileInformationByHandle(handle_->file, &info)) return false;
  stamp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // The write time counts 100 ns steps.
  const uint64_t ticks =
      (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime;
  stamp.modifiedSec = static_cast<int64_t>(ticks / 10000000);
  stamp.modifiedNsec = static_cast<int64_t>(ticks % 10000000) * 100;
  return true;
}

size_t ReadOnlyFile::Read(uint8_t* out, size_t n) {
  if (!handle_) return 0;
  size_t got = 0;
  while (got < n) {
    DWORD r = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
    if (!ReadFile(handle_->file, out + got, want, &r, nullptr) || r == 0) break;
    got += r;
  }
  return got;
}

size_t ReadOnlyFile::ReadAt(uint8_t* out, size_t n, uint64_t offset) {
  if (!handle_) return 0;
  // A positioned read moves the file position on Windows: it is put back.
  LARGE_INTEGER zero{}, position{};
  if (!SetFilePointerEx(handle_->file, zero, &position, FILE_CURRENT)) return 0;
  size_t got = 0;
  while (got < n) {
    OVERLAPPED at{};
    const uint64_t where = offset + got;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD r = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
    if (!ReadFile(handle_->file, out + got, want, &r, &at) || r == 0) break;
    got += r;
  }
  SetFilePointerEx(handle_->file, position, nullptr, FILE_BEGIN);
  return got;
}
