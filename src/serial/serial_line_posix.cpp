// The serial line on a POSIX terminal device (termios).
#include "serial/serial_line.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "serial/serial_port.h"

namespace {

bool BaudToSpeed(int baud, speed_t& speed) {
  static const struct {
    int baud;
    speed_t speed;
  } kRates[] = {
      {50, B50},         {75, B75},         {110, B110},
      {134, B134},       {150, B150},       {200, B200},
      {300, B300},       {600, B600},       {1200, B1200},
      {1800, B1800},     {2400, B2400},     {4800, B4800},
      {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400},
      {460800, B460800}, {500000, B500000}, {576000, B576000},
      {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
      {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& r : kRates) {
    if (r.baud == baud) {
      speed = r.speed;
      return true;
    }
  }
  return false;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* result = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &result) == 0 &&
      result != nullptr && result->gr_name != nullptr)
    return result->gr_name;
  return "gid " + std::to_string(gid);
}

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 &&
      result != nullptr && result->pw_name != nullptr)
    return result->pw_name;
  return "uid " + std::to_string(uid);
}

std::string DescribeOpenError(const std::string& path, int err) {
  std::string text = path + ": " + std::strerror(err);
  switch (err) {
    case EACCES:
    case EPERM: {
      struct stat st {};
      if (stat(path.c_str(), &st) == 0) {
        text += " - " + PortPermissionHint(st.st_mode & 0777,
                                           UserName(st.st_uid),
                                           GroupName(st.st_gid));
      } else {
        text += " - the user may not use this port.";
      }
      break;
    }
    case EBUSY:
      text += " - the port is in use by another program (or another "
              "channel of this one).";
      break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      text += " - no such serial port is present.";
      break;
    case ENOTTY:
      text += " - this is not a serial port.";
      break;
    default:
      break;
  }
  return text;
}

class PosixSerialLine final : public SerialLine {
 public:
  explicit PosixSerialLine(int fd) : fd_(fd) {}
  ~PosixSerialLine() override {
    // A pseudo-terminal keeps its exclusive flag after the last close (its
    // master holds it): without this, the next Open by anyone but root
    // would find the port busy.
    ioctl(fd_, TIOCNXCL);
    close(fd_);  // also releases the lock
  }

  int Write(const uint8_t* data, int count) override {
    for (;;) {
      const ssize_t n = write(fd_, data, static_cast<size_t>(count));
      if (n > 0) return static_cast<int>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      return 0;
    }
  }

  int Read(uint8_t* buffer, int size) override {
    for (;;) {
      const ssize_t n = read(fd_, buffer, static_cast<size_t>(size));
      if (n > 0) return static_cast<int>(n);
      // With VMIN=0/VTIME=0 an empty queue reads as 0; with O_NONBLOCK as
      // EAGAIN. Both mean: nothing has arrived.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      return 0;
    }
  }

  int Available() override {
    int count = 0;
    if (ioctl(fd_, FIONREAD, &count) != 0 || count < 0) return 0;
    return count;
  }

  Wait WaitWritable(int ms) override {
    pollfd p{fd_, POLLOUT, 0};
    const int r = poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return Wait::Failed;
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) return Wait::Failed;
    return r > 0 ? Wait::Ready : Wait::TimedOut;
  }

  Wait WaitReadable(int ms) override {
    // A hang-up or an error is left to the next read, which reports it.
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return Wait::Failed;
    return r > 0 ? Wait::Ready : Wait::TimedOut;
  }

  int OutputQueued() override {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0) queued = 0;
    return queued;
  }

  bool FinishOutput() override {
    while (tcdrain(fd_) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  bool DiscardInput() override { return tcflush(fd_, TCIFLUSH) == 0; }
  void DiscardOutput() override { tcflush(fd_, TCOFLUSH); }

 private:
  const int fd_;
};

// Closes `fd` (when >= 0; first giving up exclusive use when `exclusive`),
// records why the opening failed, returns null.
std::unique_ptr<SerialLine> FailOpen(const std::string& devicePath, int err,
                                     int fd, SerialLineError& error,
                                     bool exclusive = false) {
  if (exclusive) ioctl(fd, TIOCNXCL);
  if (fd >= 0) close(fd);  // also releases the lock
  error.code = err;
  error.text = DescribeOpenError(devicePath, err);
  return nullptr;
}

}  // namespace

std::unique_ptr<SerialLine> OpenSerialLine(const std::string& devicePath,
                                           int baud, SerialLineError& error) {
  int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FailOpen(devicePath, errno, -1, error);

  // Exclusive for everyone: TIOCEXCL keeps other openers out (but not
  // root), the lock stops every other Open, in this process or another.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = (errno == EWOULDBLOCK) ? EBUSY : errno;
    return FailOpen(devicePath, err, fd, error);
  }
  if (ioctl(fd, TIOCEXCL) != 0) return FailOpen(devicePath, errno, fd, error);

  termios tio{};
  if (tcgetattr(fd, &tio) != 0)
    return FailOpen(devicePath, errno, fd, error, true);
  speed_t speed = 0;
  if (!BaudToSpeed(baud, speed))
    return FailOpen(devicePath, EINVAL, fd, error, true);

  // Stale input from before this opening is of no use to anyone. Output is
  // left alone: the previous channel drained it on Close, and on a
  // pseudo-terminal an output flush would drop what it sent and the other
  // side has not read yet.
  tcflush(fd, TCIFLUSH);

  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
      tcsetattr(fd, TCSANOW, &tio) != 0)
    return FailOpen(devicePath, errno, fd, error, true);

  // tcsetattr succeeds when any part was taken: read the settings back.
  termios got{};
  if (tcgetattr(fd, &got) != 0)
    return FailOpen(devicePath, errno, fd, error, true);
  if (cfgetospeed(&got) != speed || (got.c_cflag & CSIZE) != CS8 ||
      (got.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0 ||
      (got.c_iflag & (IXON | IXOFF)) != 0)
    return FailOpen(devicePath, EINVAL, fd, error, true);

  // DTR and RTS off. A pseudo-terminal has no modem lines (ENOTTY, some
  // drivers say EINVAL); that is no reason to refuse the port.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
    return FailOpen(devicePath, errno, fd, error, true);

  return std::make_unique<PosixSerialLine>(fd);
}
