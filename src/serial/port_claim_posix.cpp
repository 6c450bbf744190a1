// The port claim on POSIX systems: an open file description lock on the
// device itself, held for the claim's whole length; a lock file in
// <runtime folder>/quorvel/<device>.lock that names the holder's pid; and
// the device's termios.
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

// The claim's lock on the device: a write lock over the whole device, of
// the open file description (so neither closing another descriptor of the
// device in this process nor a fork drops it). Such locks and the channels'
// flock() locks do not meet, so the job's own openings at every rate are
// not refused, while a claim of any other description of the device, in
// this process or any other, by any user, is. 0 when taken, else errno
// (EAGAIN: another claim holds it).
int LockDevice(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  return errno == EACCES ? EAGAIN : errno;
}

// The holder's name from the lock file for `devicePath`, when that file is
// this user's and a holder keeps it locked (a pid left by a holder that is
// gone is not named); "" otherwise.
std::string HolderOf(const std::string& device) {
  std::string dir, why;
  if (!LockFolder(dir, why)) return {};
  int fd;
  do {
    fd = ::open((dir + "/" + LockName(device)).c_str(),
                O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {};
  std::string who;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    who = Holder(fd);
  }
  ::close(fd);
  return who;
}

}  // namespace

struct PortClaim::State {
  std::string device;  // real path
  int deviceFd = -1;   // holds the claim's lock on the device
  int lockFd = -1;     // the lock file naming this process, when there is one
  bool haveSettings = false;
  termios settings{};
};

PortClaim::PortClaim() : state_(std::make_unique<State>()) {}

PortClaim::~PortClaim() { Release(); }

bool PortClaim::Held() const { return state_->deviceFd >= 0; }

std::string PortClaim::LockFilePath(const std::string& devicePath) {
  const std::string real = RealPath(devicePath);
  std::string dir, why;
  if (real.empty() || !LockFolder(dir, why)) return {};
  return dir + "/" + LockName(real);
}

// The exclusion rests on the lock on the device itself: nobody else can
// prevent it (a lock folder or file can be made beforehand by another user,
// a device lock only by a program that has the device open, which then
// holds the port indeed), and it covers every user on the machine. The lock
// file only tells the next one who asks which program holds the port: its
// folder is per user, so another user's job is named as "another program".
PortClaim::Result PortClaim::Take(const std::string& devicePath,
                                  std::string& reason) {
  Release();
  reason.clear();
  State& s = *state_;
  s.device = RealPath(devicePath);
  // A missing device is for the port test to report.
  if (s.device.empty()) return Result::Unlocked;

  // A device that cannot be opened (no permission, held exclusively by
  // another program) is for the port test too: its channel opens the device
  // the same way and says why it cannot.
  const int dev = OpenDevice(s.device);
  if (dev < 0) {
    s.device.clear();
    return Result::Unlocked;
  }
  if (const int error = LockDevice(dev); error != 0) {
    if (error == EAGAIN) {
      const std::string holder = HolderOf(s.device);
      reason = devicePath + ": the port is in use by another program" +
               (holder.empty() ? std::string() : " (" + holder + ")") + ".";
      ::close(dev);
      s.device.clear();
      return Result::Busy;  // the device's settings are not touched
    }
    // Without the lock nothing keeps a second job off the port between
    // this job's openings: the job does not start.
    reason = devicePath + ": the port cannot be claimed for the job (no "
             "lock on the device: " + std::strerror(error) + ").";
    ::close(dev);
    s.device.clear();
    return Result::Failed;
  }
  s.deviceFd = dev;
  // The line settings as found (none when the device is no terminal).
  s.haveSettings = ::tcgetattr(dev, &s.settings) == 0;

  // Who holds the port, for the next one who asks. Best effort: without a
  // lock folder of this user's own (none can be made, or another user made
  // it first) the claim holds all the same and a refusal names no holder.
  std::string dir, why;
  if (LockFolder(dir, why)) {
    const int fd = ::open((dir + "/" + LockName(s.device)).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A holder of the lock file without the device lock (a job of an older
    // build) keeps the file: it is left alone.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) != 0 ||
          ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // Without the pid the claim still holds; a refusal then names no
        // holder.
      }
      s.lockFd = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  return Result::Held;
}

void PortClaim::Release() {
  State& s = *state_;
  // The job's last bytes (the restart byte) were sent at the job's rate:
  // the device is let go first, so that its last close ends the line as the
  // job's own closing would, and its settings are put back through a fresh
  // opening after that. Putting them back at once on the held descriptor
  // changes the rate under bytes a pseudo-terminal's peer has not read yet.
  const bool wasHeld = s.deviceFd >= 0;
  if (wasHeld) {
    ::close(s.deviceFd);  // drops the claim
    s.deviceFd = -1;
  }
  // Gone (unplugged) or taken by someone else meanwhile: nothing to put back.
  if (s.haveSettings && wasHeld) {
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
    ::close(s.lockFd);
  }
  s = State{};
}
