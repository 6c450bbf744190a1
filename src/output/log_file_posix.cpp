// The process log's file on a POSIX system: open(2), flock(2), the
// password database, /proc/self/exe.
#include "output/log_file.h"

#include "output/process_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Opens `path` for appending, creating a missing file; a guarded log as
// log_file.h says. -1 with errno set on failure.
int OpenLog(const std::string& path, bool guarded, int access) {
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

}  // namespace

LogAppend AppendToLog(const std::string& path, bool guarded,
                      const std::string& record,
                      std::chrono::milliseconds lockBound) {
  const int fd = OpenLog(path, guarded, O_RDWR);
  if (fd < 0) return LogAppend::NotOpened;
  if (!LockWithin(fd, lockBound)) {
    ::close(fd);
    return LogAppend::Locked;
  }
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
  return LogAppend::Written;
}

bool CanOpenLog(const std::string& path, bool guarded, int* error) {
  const int fd = OpenLog(path, guarded, O_WRONLY);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return false;
  }
  ::close(fd);
  return true;
}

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

bool IsInstalledCopy(const std::string& exeDir) {
  // A copy under one of the system's prefixes was installed (by a package,
  // by `cmake --install`): its folder belongs to the system, not the user.
  // A copy anywhere else (a build tree, an unpacked archive in the home
  // folder) keeps its log beside it.
  for (const char* prefix : {"/usr", "/opt"}) {
    const std::string p(prefix);
    if (exeDir == p || exeDir.rfind(p + "/", 0) == 0) return true;
  }
  return false;
}

std::string AccountHome() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr)
    return result->pw_dir;
  return {};
}

bool MakePrivateFolders(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 &&
      !MakePrivateFolders(dir.substr(0, slash)))
    return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool ToLocalTime(std::time_t t, std::tm& local) {
  return localtime_r(&t, &local) != nullptr;
}

void FindUserPlaces(LogPlaces& places) {
  const auto getenv = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
  };
  places.xdgStateHome = getenv("XDG_STATE_HOME");
  places.home = getenv("HOME");
  if (places.home.empty()) places.home = AccountHome();
}

std::string StateLogFolder(const LogPlaces& places) {
  // A relative $XDG_STATE_HOME is invalid and ignored.
  std::string state;
  if (!places.xdgStateHome.empty() && places.xdgStateHome[0] == '/') {
    state = places.xdgStateHome;
  } else if (!places.home.empty()) {
    state = JoinPath(places.home, ".local/state");
  } else {
    return {};
  }
  return JoinPath(state, "quorvel");
}

std::string JoinPath(const std::string& dir, const char* name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}
