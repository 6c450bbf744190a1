#include "output/process_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

// Opens `path` for appending, creating a missing file; a default log as
// said above. -1 with errno set on failure.
int OpenLog(const std::string& path, int access) {
  const bool guarded = IsDefaultLog(path);
  int flags = access | O_CREAT | O_APPEND | O_CLOEXEC;
  if (guarded) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 || !guarded) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Takes the file's lock, waiting at most `bound` for another writer.
bool LockWithin(int fd, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

// Local time "%Y-%m-%d (%H:%M:%S)", or "Invalid DateTime" when the clock's
// time cannot be turned into a calendar time and back unchanged.
std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) ||
      localtime_r(&now, &local) == nullptr) {
    return "Invalid DateTime";
  }
  std::tm probe = local;  // keeps tm_isdst, so the hour repeated when
                          // summer time ends still converts back
  const std::time_t again = std::mktime(&probe);
  std::tm back{};
  if (again == static_cast<std::time_t>(-1) ||
      localtime_r(&again, &back) == nullptr || back.tm_year != local.tm_year ||
      back.tm_mon != local.tm_mon || back.tm_mday != local.tm_mday ||
      back.tm_hour != local.tm_hour || back.tm_min != local.tm_min ||
      back.tm_sec != local.tm_sec) {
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
  // localtime_r is shared by the whole process.
  std::lock_guard<std::mutex> guard(logMutex);
  const std::string record = Timestamp() + " >> " + text + " ";

  // One open that creates a missing file and never truncates an existing
  // one: a log must not be emptied by a retry after a sharing conflict.
  const int fd = OpenLog(logFilePath, O_RDWR);
  if (fd < 0) return;  // cannot open or create: the record is dropped

  // No sharing while the record is written. Another writer's lock is waited
  // for (a bounded time): concurrent programs sharing one log lose nothing.
  if (!LockWithin(fd, lastRecordDropped ? kLockWaitAfterDrop : kLockWait)) {
    lastRecordDropped = true;
    ::close(fd);
    return;
  }
  lastRecordDropped = false;
  // O_APPEND puts every write at the current end of the file.
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    // A failed write part-way (a full disk) drops the rest of the record;
    // what was written stays and the file is never cut back.
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  ::close(fd);  // releases the lock
}

namespace {

// The executable's directory and whether it could be found at all (an
// executable in "/" has the directory "").
bool FindExecutableDirectory(std::string& dir) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      const size_t slash = path.rfind('/');
      if (slash == std::string::npos) return false;
      dir = path.substr(0, slash);
      return true;
    }
    buf.resize(buf.size() * 2);  // the link may have been cut: try larger
    if (buf.size() > (1u << 20)) return false;
  }
}

}  // namespace

std::string ExecutableDirectory() {
  std::string dir;
  return FindExecutableDirectory(dir) ? dir : std::string();
}

namespace {

constexpr const char* kLogFileName = "ProcssLog.log";

// dir + "/" + name.
std::string Join(const std::string& dir, const char* name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The home folder of the account running the program ("" when unknown).
std::string AccountHome() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr)
    return result->pw_dir;
  return {};
}

// Creates `dir` and the folders above it that are missing, each 0700;
// true when `dir` is a folder afterwards.
bool MakeFolders(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 &&
      !MakeFolders(dir.substr(0, slash)))
    return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

bool CanAppendLog(const std::string& path, int* error) {
  const int fd = OpenLog(path, O_WRONLY);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return false;
  }
  ::close(fd);
  return true;
}

LogPlaces CurrentLogPlaces() {
  LogPlaces places;
  // When the executable cannot be located the log goes to the current
  // directory rather than to the file system's root.
  std::string dir;
  places.exeDir = FindExecutableDirectory(dir) ? dir : std::string(1, '.');
  places.xdgStateHome = Getenv("XDG_STATE_HOME");
  places.home = Getenv("HOME");
  if (places.home.empty()) places.home = AccountHome();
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
  const std::string besideExe = Join(places.exeDir, kLogFileName);
  if (tried != nullptr) tried->push_back(besideExe);
  MarkDefaultLog(besideExe);
  if (CanAppendLog(besideExe)) return besideExe;

  // A relative $XDG_STATE_HOME is invalid and ignored.
  std::string state;
  if (!places.xdgStateHome.empty() && places.xdgStateHome[0] == '/') {
    state = places.xdgStateHome;
  } else if (!places.home.empty()) {
    state = Join(places.home, ".local/state");
  } else {
    return {};
  }
  const std::string folder = Join(state, "quorvel");
  const std::string inState = Join(folder, kLogFileName);
  if (tried != nullptr) tried->push_back(inState);
  MarkDefaultLog(inState);
  if (MakeFolders(folder) && CanAppendLog(inState)) return inState;
  return {};
}

std::string DefaultLogFilePath() {
  const LogPlaces places = CurrentLogPlaces();
  std::string path = ChooseLogFilePath(places);
  return path.empty() ? Join(places.exeDir, kLogFileName) : path;
}
