// The process log's file on Windows: CreateFileW, LockFileEx,
// GetModuleFileNameW, %LOCALAPPDATA%.
#include "output/log_file.h"

#include <windows.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "output/process_log.h"
#include "output/win_text.h"

namespace {

// The marker an installer leaves beside the executable of an installed
// copy (an empty file; its content is not read).
constexpr wchar_t kInstalledMarker[] = L"Quorvel.installed";

int ErrnoFor(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// Opens `path` for appending, creating a missing file and never truncating
// it; a guarded log as log_file.h says (a reparse point, such as a
// symbolic link, placed as the log is not followed and not used).
// INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE OpenLog(const std::string& path, bool guarded) {
  // Others may open the file meanwhile (to read it, or to wait for the
  // lock): the lock, not the share mode, keeps writers apart.
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | (guarded ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(WideFromUtf8(path).c_str(),
                         GENERIC_READ | FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE || !guarded) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1 || GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Takes the file's lock (the whole range), waiting at most `bound` for
// another writer.
bool LockWithin(HANDLE h, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   MAXDWORD, MAXDWORD, &at))
      return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION &&
        GetLastError() != ERROR_IO_PENDING)
      return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

std::string Getenv(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  if (n == 0 || n >= 32768) return {};
  return Utf8FromWide(buffer, static_cast<int>(n));
}

}  // namespace

LogAppend AppendToLog(const std::string& path, bool guarded,
                      const std::string& record,
                      std::chrono::milliseconds lockBound) {
  HANDLE h = OpenLog(path, guarded);
  if (h == INVALID_HANDLE_VALUE) return LogAppend::NotOpened;
  if (!LockWithin(h, lockBound)) {
    CloseHandle(h);
    return LogAppend::Locked;
  }
  // Opened for appending only: every write goes to the current end.
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    DWORD w = 0;
    // A failed write part-way (a full disk) drops the rest of the record;
    // what was written stays and the file is never cut back.
    if (!WriteFile(h, p, static_cast<DWORD>(left), &w, nullptr) || w == 0)
      break;
    p += w;
    left -= w;
  }
  CloseHandle(h);  // releases the lock
  return LogAppend::Written;
}

bool CanOpenLog(const std::string& path, bool guarded, int* error) {
  HANDLE h = OpenLog(path, guarded);
  if (h == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = ErrnoFor(GetLastError());
    return false;
  }
  CloseHandle(h);
  return true;
}

bool FindExecutableDirectory(std::string& dir) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(),
                                       static_cast<DWORD>(buffer.size()));
    if (n == 0) return false;
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    if (buffer.size() > 32768) return false;
    buffer.resize(buffer.size() * 2);  // cut: try larger
  }
  const size_t slash = buffer.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return false;
  dir = Utf8FromWide(buffer.substr(0, slash));
  return true;
}

bool IsInstalledCopy(const std::string& exeDir) {
  // The installer marks its installation with a file beside the
  // executable; a copy in the Program Files folders belongs to the system
  // in any case. An unpacked archive or a build tree keeps its log beside
  // it.
  const std::wstring dir = WideFromUtf8(exeDir);
  if (GetFileAttributesW((dir + L"\\" + kInstalledMarker).c_str()) !=
      INVALID_FILE_ATTRIBUTES)
    return true;
  for (const wchar_t* variable : {L"ProgramFiles", L"ProgramFiles(x86)"}) {
    std::string prefix = Getenv(variable);
    if (prefix.empty() || exeDir.size() < prefix.size()) continue;
    if (CompareStringOrdinal(WideFromUtf8(exeDir.substr(0, prefix.size())).c_str(),
                             -1, WideFromUtf8(prefix).c_str(), -1,
                             TRUE) == CSTR_EQUAL &&
        (exeDir.size() == prefix.size() || exeDir[prefix.size()] == '\\'))
      return true;
  }
  return false;
}

std::string AccountHome() { return Getenv(L"USERPROFILE"); }

void FindUserPlaces(LogPlaces& places) {
  places.localAppData = Getenv(L"LOCALAPPDATA");
  if (!places.localAppData.empty()) return;
  wchar_t* folder = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder) == S_OK)
    places.localAppData = Utf8FromWide(folder);
  CoTaskMemFree(folder);
}

std::string StateLogFolder(const LogPlaces& places) {
  if (places.localAppData.empty()) return {};
  return JoinPath(places.localAppData, "Quorvel");
}

std::string JoinPath(const std::string& dir, const char* name) {
  std::string path = dir;
  if (path.empty() || (path.back() != '\\' && path.back() != '/'))
    path += '\\';
  path += name;
  return path;
}

bool MakePrivateFolders(const std::string& dir) {
  // The user's own folders (%LOCALAPPDATA%) are the user's alone already:
  // the new folders inherit that.
  const std::wstring wide = WideFromUtf8(dir);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES)
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const size_t slash = dir.find_last_of("\\/");
  if (slash != std::string::npos && slash > 0 && dir[slash - 1] != ':' &&
      !MakePrivateFolders(dir.substr(0, slash)))
    return false;
  return CreateDirectoryW(wide.c_str(), nullptr) != 0 ||
         GetLastError() == ERROR_ALREADY_EXISTS;
}

bool ToLocalTime(std::time_t t, std::tm& local) {
  return localtime_s(&local, &t) == 0;
}
