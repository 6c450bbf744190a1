// The files of the commands, on Windows (file_checks.h): wide names,
// binary reads and writes, MoveFileExW for the replacing write.
#include "cli/file_checks.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "download/firmware_file.h"
#include "output/win_text.h"

namespace {

std::string LastErrorText() { return SystemErrorText(GetLastError()); }

// The file's identity (volume and index), when it can be opened.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  const bool ok = disk && GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return ok;
}

bool WriteAll(HANDLE h, const uint8_t* p, size_t n) {
  while (n > 0) {
    DWORD w = 0;
    const DWORD want = static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n);
    if (!WriteFile(h, p, want, &w, nullptr) || w == 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  const bool aExists = FileIdentity(a, ia);
  const bool bExists = FileIdentity(b, ib);
  if (aExists != bExists) return false;
  if (aExists) {
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
  }
  // Neither is a file on a disk (missing, or a device such as NUL or the
  // console, which may take two streams): the same full name.
  std::error_code ea, eb;
  const auto pa = std::filesystem::weakly_canonical(
      std::filesystem::absolute(std::filesystem::path(WideFromUtf8(a)), ea), ea);
  const auto pb = std::filesystem::weakly_canonical(
      std::filesystem::absolute(std::filesystem::path(WideFromUtf8(b)), eb), eb);
  if (ea || eb) return false;
  // Two names of one path not made yet are one file; a device (NUL names
  // the null device in every folder) is never a file named twice, as a
  // character device is not on POSIX.
  return pa == pb && GetFileAttributesW(pa.c_str()) == INVALID_FILE_ATTRIBUTES;
}

bool WriteStandardOutput(const std::vector<uint8_t>& data) {
  // Past the C library's text mode (std_streams_win.cpp): the bytes as
  // they are, a "\n" stays a "\n".
  std::fflush(stdout);
  return WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), data.data(), data.size());
}

bool ReadInput(const char* path, std::vector<uint8_t>& data) {
  HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "quorvel-flash: cannot open %s: %s\n", path,
                 LastErrorText().c_str());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    std::fprintf(stderr, "quorvel-flash: %s is not a regular file\n", path);
    CloseHandle(h);
    return false;
  }
  // One byte more than the buffer is asked for, so a file that grew is
  // still caught as too large.
  data.resize(kImageBufferSize + 1);
  size_t got = 0;
  while (got < data.size()) {
    DWORD r = 0;
    if (!ReadFile(h, data.data() + got, static_cast<DWORD>(data.size() - got),
                  &r, nullptr)) {
      std::fprintf(stderr, "quorvel-flash: cannot read %s: %s\n", path,
                   LastErrorText().c_str());
      CloseHandle(h);
      return false;
    }
    if (r == 0) break;
    got += r;
  }
  CloseHandle(h);
  return TakeReadInput(path, got, data);
}

int ResolveOutput(const std::string& out, OutputTarget& target) {
  // A symbolic link (rare on Windows) is written through: the file it
  // names is the target, replaced in its own folder.
  const std::wstring wide = WideFromUtf8(out);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  std::string path = out;
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    HANDLE h = CreateFileW(wide.c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      wchar_t final[32768];
      const DWORD n = GetFinalPathNameByHandleW(h, final, 32768, 0);
      CloseHandle(h);
      if (n > 0 && n < 32768) {
        path = Utf8FromWide(final, static_cast<int>(n));
        attributes = GetFileAttributesW(final);
      }
    }
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      target.path = path;
      target.exists = false;
      return 0;
    }
    if (code != ERROR_INVALID_NAME && code != ERROR_PATH_NOT_FOUND &&
        code != ERROR_INVALID_PARAMETER) {
      std::fprintf(stderr, "quorvel-flash: cannot examine %s: %s\n",
                   out.c_str(), SystemErrorText(code).c_str());
      return 1;
    }
    // A missing folder: the write says so.
    target.path = path;
    target.exists = false;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !FileIdentity(path, info)) {
    // Replacing it would turn a device or a folder into a plain file:
    // refused like a usage error.
    std::fprintf(stderr,
                 "quorvel-flash: %s is not a regular file (a device, a "
                 "FIFO, a folder or a socket): it is not replaced; name a "
                 "file, or - for standard output\n",
                 out.c_str());
    return 2;
  }
  target.path = path;
  target.exists = true;
  target.mode = static_cast<unsigned>(attributes);
  return 0;
}

bool WriteOutput(const OutputTarget& target, const std::vector<uint8_t>& data) {
  const std::string& path = target.path;
  // A temporary file of a name of its own beside the target.
  std::wstring tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE;
       ++attempt) {
    tmp = WideFromUtf8(path) + L"." + std::to_wstring(GetCurrentProcessId()) +
          L"." + std::to_wstring(GetTickCount64() % 100000 + attempt) + L".tmp";
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "quorvel-flash: cannot create a file beside %s: %s\n",
                 path.c_str(), LastErrorText().c_str());
    return false;
  }
  bool ok = WriteAll(h, data.data(), data.size()) && FlushFileBuffers(h);
  const DWORD writeError = GetLastError();
  if (!CloseHandle(h)) ok = false;
  if (!ok) {
    std::fprintf(stderr, "quorvel-flash: cannot write %s: %s\n",
                 Utf8FromWide(tmp).c_str(), SystemErrorText(writeError).c_str());
    DeleteFileW(tmp.c_str());
    return false;
  }
  // A file that is replaced keeps its attributes (read-only aside, which
  // would refuse the replacement anyway).
  if (target.exists)
    SetFileAttributesW(tmp.c_str(), target.mode & ~static_cast<unsigned>(
                                                      FILE_ATTRIBUTE_READONLY));
  // rename() does not replace an existing file on Windows.
  if (!MoveFileExW(tmp.c_str(), WideFromUtf8(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::fprintf(stderr, "quorvel-flash: cannot replace %s: %s\n", path.c_str(),
                 LastErrorText().c_str());
    DeleteFileW(tmp.c_str());
    return false;
  }
  return true;
}

std::string FileRefusalReason(const char* path, size_t limit) {
  const std::wstring wide = WideFromUtf8(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return "the file does not exist";
    // A device (NUL, COM1) has no attributes to go by.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!FileIdentity(path, info) && code == ERROR_INVALID_PARAMETER)
      return "it is not a regular file (a device, a FIFO or a socket)";
    return "the file cannot be examined (" + SystemErrorText(code) + ")";
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return "it is a directory, not a file";
  BY_HANDLE_FILE_INFORMATION info{};
  if (!FileIdentity(path, info))
    return "it is not a regular file (a device, a FIFO or a socket)";
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return "the file cannot be opened for reading (" + LastErrorText() + ")";
  CloseHandle(h);
  const unsigned long long size =
      (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
      data.nFileSizeLow;
  if (size == 0) return "the file is empty";
  if (size > limit) {
    return "the file has " + std::to_string(size) + " bytes, more than the " +
           std::to_string(limit) + " bytes (1 MiB) a download takes";
  }
  return "the file could not be read";
}
