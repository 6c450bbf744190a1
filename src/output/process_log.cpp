#include "output/process_log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "output/log_file.h"

namespace {

// Serialises the records of this process, so that two threads writing at
// the same moment do not both wait on the file's lock.
std::mutex logMutex;

// How long a record waits for another writer's lock on the file. Writers of
// this program hold it for one write; a record is dropped only when the
// file stays locked longer (another program keeping it). After such a
// drop the next records wait less, until one gets through again, so a log
// held for good does not slow every status line by the whole bound.
constexpr auto kLockWait = std::chrono::milliseconds(1000);
constexpr auto kLockWaitAfterDrop = std::chrono::milliseconds(100);
bool lastRecordDropped = false;  // guarded by logMutex

// The log files this process chose itself (ChooseLogFilePath): opened
// without following a symbolic link at their last component, and only when
// they are plain files with one name. Where the program's folder is
// writable by others, a link or a hard link planted as ProcssLog.log would
// otherwise make the program append to a file of the planter's choosing
// with the program's rights. A log named by the user (--log) is the user's
// own choice and is opened as named.
std::mutex defaultsMutex;
std::set<std::string>& DefaultLogs() {
  static std::set<std::string> paths;
  return paths;
}

bool IsDefaultLog(const std::string& path) {
  std::lock_guard<std::mutex> guard(defaultsMutex);
  return DefaultLogs().count(path) != 0;
}

// Local time "%Y-%m-%d (%H:%M:%S)", or "Invalid DateTime" when the clock's
// time cannot be turned into a calendar time and back unchanged.
std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || !ToLocalTime(now, local)) {
    return "Invalid DateTime";
  }
  std::tm probe = local;  // keeps tm_isdst, so the hour repeated when
                          // summer time ends still converts back
  const std::time_t again = std::mktime(&probe);
  std::tm back{};
  if (again == static_cast<std::time_t>(-1) || !ToLocalTime(again, back) ||
      back.tm_year != local.tm_year || back.tm_mon != local.tm_mon ||
      back.tm_mday != local.tm_mday || back.tm_hour != local.tm_hour ||
      back.tm_min != local.tm_min || back.tm_sec != local.tm_sec) {
    return "Invalid DateTime";
  }
  char text[256];
  const size_t len =
      std::strftime(text, sizeof text, "%Y-%m-%d (%H:%M:%S)", &local);
  if (len == 0) return "Invalid DateTime";
  return std::string(text, len);
}

}  // namespace

void WriteProcessLog(const std::string& logFilePath, const std::string& text) {
  // The clock is read under the lock too: the time-zone set-up behind
  // the local time is shared by the whole process.
  std::lock_guard<std::mutex> guard(logMutex);
  const std::string record = Timestamp() + " >> " + text + " ";

  // One open that creates a missing file and never truncates an existing
  // one: a log must not be emptied by a retry after a sharing conflict.
  // No sharing while the record is written. Another writer's lock is waited
  // for (a bounded time): concurrent programs sharing one log lose nothing.
  // A file that cannot be opened or created drops the record.
  switch (AppendToLog(logFilePath, IsDefaultLog(logFilePath), record,
                      lastRecordDropped ? kLockWaitAfterDrop : kLockWait)) {
    case LogAppend::Written:
      lastRecordDropped = false;
      break;
    case LogAppend::Locked:
      lastRecordDropped = true;
      break;
    case LogAppend::NotOpened:
      break;
  }
}

std::string ExecutableDirectory() {
  std::string dir;
  return FindExecutableDirectory(dir) ? dir : std::string();
}

namespace {

constexpr const char* kLogFileName = "ProcssLog.log";

std::string Join(const std::string& dir, const char* name) {
  return JoinPath(dir, name);
}

}  // namespace

bool CanAppendLog(const std::string& path, int* error) {
  return CanOpenLog(path, IsDefaultLog(path), error);
}

LogPlaces CurrentLogPlaces() {
  LogPlaces places;
  // When the executable cannot be located the log goes to the current
  // directory rather than to the file system's root.
  std::string dir;
  places.exeDir = FindExecutableDirectory(dir) ? dir : std::string(1, '.');
  FindUserPlaces(places);
  places.installed = IsInstalledCopy(places.exeDir);
  return places;
}

namespace {

// Marks `path` as a log this process chose, opened as DefaultLogs() says.
void MarkDefaultLog(const std::string& path) {
  std::lock_guard<std::mutex> guard(defaultsMutex);
  DefaultLogs().insert(path);
}

}  // namespace

std::string ChooseLogFilePath(const LogPlaces& places,
                              std::vector<std::string>* tried) {
  // An installed program never writes beside itself, even when it could
  // (run as root): the system's folders are not the place for a user's log.
  if (!places.installed) {
    const std::string besideExe = Join(places.exeDir, kLogFileName);
    if (tried != nullptr) tried->push_back(besideExe);
    MarkDefaultLog(besideExe);
    if (CanAppendLog(besideExe)) return besideExe;
  }

  const std::string folder = StateLogFolder(places);
  if (folder.empty()) return {};
  const std::string inState = Join(folder, kLogFileName);
  if (tried != nullptr) tried->push_back(inState);
  MarkDefaultLog(inState);
  if (MakePrivateFolders(folder) && CanAppendLog(inState)) return inState;
  return {};
}

std::string DefaultLogFilePath() {
  const LogPlaces places = CurrentLogPlaces();
  std::string path = ChooseLogFilePath(places);
  return path.empty() ? Join(places.exeDir, kLogFileName) : path;
}
