// The port claim on POSIX systems: an exclusive flock on
// <runtime folder>/quorvel/<device>.lock, and the device's termios.
#include "serial/port_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The device's real path ("" when it is not there).
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// A folder only this user may enter: made 0700 when missing; an existing
// one must be a real folder of this user that nobody else can use.
bool PrivateFolder(const std::string& dir, std::string& why) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    why = dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    why = dir + ": not a private folder of this user";
    return false;
  }
  return true;
}

// The folder of the lock files: $XDG_RUNTIME_DIR/quorvel; without a
// runtime folder, /tmp/quorvel-<uid>.
bool LockFolder(std::string& dir, std::string& why) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::string(runtime) + "/quorvel";
  } else {
    dir = "/tmp/quorvel-" + std::to_string(::geteuid());
  }
  return PrivateFolder(dir, why);
}

// The lock file's name: the device's real path without its leading "/",
// each "/" written as "_", and every other character that is not a letter,
// a digit, "." or "-" as %XX (so no two devices share a name).
std::string LockName(const std::string& realPath) {
  std::string name;
  for (size_t i = realPath[0] == '/' ? 1 : 0; i < realPath.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(realPath[i]);
    if (c == '/') {
      name += '_';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || c == '.' || c == '-') {
      name += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      name += hex;
    }
  }
  return name + ".lock";
}

// "quorvel-flash, pid 1234" for the holder whose pid is in the lock file;
// "" when the file names none. The program is named in full, as it was
// started (the first word of its command line, without the folder); the
// kernel's short name, cut at 15 characters, only when that is missing.
std::string Holder(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  if (end == buf || pid <= 0) return {};
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string who = "pid " + std::to_string(pid);
  std::string name;
  if (std::FILE* f = std::fopen((proc + "/cmdline").c_str(), "re")) {
    char arg0[4096] = {};
    const size_t got = std::fread(arg0, 1, sizeof arg0 - 1, f);
    std::fclose(f);
    name.assign(arg0, strnlen(arg0, got));
    name.erase(0, name.find_last_of('/') + 1);  // npos + 1 is 0
  }
  if (name.empty()) {
    if (std::FILE* f = std::fopen((proc + "/comm").c_str(), "re")) {
      char comm[64] = {};
      if (std::fgets(comm, sizeof comm, f) != nullptr) {
        comm[std::strcspn(comm, "\n")] = '\0';
        name = comm;
      }
      std::fclose(f);
    }
  }
  if (!name.empty()) who = name + ", " + who;
  return who;
}

int OpenDevice(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

struct PortClaim::State {
  std::string device;  // real path
  int lockFd = -1;
  bool haveSettings = false;
  termios settings{};
};

PortClaim::PortClaim() : state_(std::make_unique<State>()) {}

PortClaim::~PortClaim() { Release(); }

bool PortClaim::Held() const { return state_->lockFd >= 0; }

std::string PortClaim::LockFilePath(const std::string& devicePath) {
  const std::string real = RealPath(devicePath);
  std::string dir, why;
  if (real.empty() || !LockFolder(dir, why)) return {};
  return dir + "/" + LockName(real);
}

PortClaim::Result PortClaim::Take(const std::string& devicePath,
                                  std::string& reason) {
  Release();
  reason.clear();
  State& s = *state_;
  s.device = RealPath(devicePath);
  // A missing device is for the port test to report.
  if (s.device.empty()) return Result::Unlocked;

  Result result = Result::Held;
  std::string dir, why;
  if (!LockFolder(dir, why)) {
    reason = "no lock folder for " + devicePath + " (" + why + ")";
    result = Result::Unlocked;
  } else {
    const std::string lockPath = dir + "/" + LockName(s.device);
    const int fd = ::open(lockPath.c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      reason = "no lock file for " + devicePath + " (" + lockPath + ": " +
               std::strerror(errno) + ")";
      result = Result::Unlocked;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        const std::string holder = Holder(fd);
        reason = devicePath + ": the port is in use by another program" +
                 (holder.empty() ? std::string() : " (" + holder + ")") + ".";
        ::close(fd);
        s.device.clear();
        return Result::Busy;  // the device is not touched
      }
      reason = "no lock on " + lockPath + " (" + std::strerror(errno) + ")";
      ::close(fd);
      result = Result::Unlocked;
    } else {
      // Who holds the port, for the next one who asks.
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) != 0 ||
          ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // Without the pid the claim still holds; a refusal then names no
        // holder.
      }
      s.lockFd = fd;
    }
  }

  // The line settings as found. A device that cannot be opened now (held
  // exclusively by another program) or that is no terminal has none.
  const int dev = OpenDevice(s.device);
  if (dev >= 0) {
    s.haveSettings = ::tcgetattr(dev, &s.settings) == 0;
    ::close(dev);
  }
  return result;
}

void PortClaim::Release() {
  State& s = *state_;
  if (s.haveSettings) {
    // Gone (unplugged) or held by someone else now: nothing to put back.
    const int dev = OpenDevice(s.device);
    if (dev >= 0) {
      ::tcsetattr(dev, TCSANOW, &s.settings);
      ::close(dev);
    }
  }
  if (s.lockFd >= 0) {
    // The file stays (removing a lock file races with the next taker);
    // only the holder's pid goes.
    if (::ftruncate(s.lockFd, 0) != 0) {
      // A stale pid is harmless: it is read only while the lock is held.
    }
    ::close(s.lockFd);  // drops the lock
  }
  s = State{};
}
