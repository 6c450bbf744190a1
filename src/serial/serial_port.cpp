#include "serial/serial_port.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "serial/port_names.h"
#include "version.h"

namespace {

// The caption of the channel's own message boxes: the application's title,
// from the build's release number.
constexpr const char* kCaption = kAppTitle;

// Pause after a send on the one-wire interface, once the echo is gone.
constexpr int kOneWirePauseMs = 100;
// Allowance on top of the wire time for the echo of a send to come back
// (USB adapters deliver received bytes in frames of up to 16 ms).
constexpr int kEchoMarginMs = 100;
// At 57600 baud and above a write has no time limit of its own. A reader
// that is gone (a pseudo-terminal nobody reads, an adapter whose far end
// hangs) must still not hang the job, so such a write, and every wait for
// the output to drain, is bounded by the bytes' own time on the wire plus
// this margin.
constexpr int kWireMarginMs = 500;
// Waits for the line are cut into slices this long, so that a stop request
// ends them.
constexpr int kStopSliceMs = 20;

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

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

// The time `bytes` bytes take on the wire at `baud` (10 bits a byte).
int64_t WireMs(int64_t bytes, int baud) {
  return baud > 0 ? (bytes * 10000 + baud - 1) / baud : 0;
}

bool Stopping(const StopGate* gate) {
  return gate != nullptr && gate->Stopping();
}

// Waits for the output queue to reach the line, for at most the queued
// bytes' time on the wire plus a margin: a device that stops taking bytes
// (a USB adapter whose far end hangs) must not hang the job. A stop request
// ends the wait too. On a pseudo-terminal this returns at once (the bytes
// are already with the other side). False when the queue did not drain.
bool Drain(int fd, int baud, const StopGate* gate) {
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0) queued = 0;
  const int64_t deadline = NowMs() + WireMs(queued, baud) + kWireMarginMs;
  while (queued > 0) {
    const int64_t now = NowMs();
    if (now >= deadline || Stopping(gate)) return false;
    // Sleep about as long as the queue needs, in steps of 1 to 20 ms.
    int64_t ms = baud > 0 ? static_cast<int64_t>(queued) * 10000 / baud : 1;
    ms = std::clamp<int64_t>(ms, 1, kStopSliceMs);
    SleepMs(static_cast<int>(std::min(ms, deadline - now)));
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) queued = 0;
  }
  // The last bytes in the UART itself: at most one shift register's worth,
  // which tcdrain waits for without a bound of its own.
  while (tcdrain(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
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

}  // namespace

std::string PortPermissionHint(unsigned mode, const std::string& owner,
                               const std::string& group) {
  const auto readWrite = [mode](unsigned r, unsigned w) {
    return (mode & r) != 0 && (mode & w) != 0;
  };
  std::string text = "the user may not use this port: ";
  if (readWrite(S_IRGRP, S_IWGRP)) {
    return text + "it belongs to group '" + group +
           "', whose members may read and write it. Add the user to that "
           "group (sudo usermod -aG " + group + " $USER) and log in again.";
  }
  if (readWrite(S_IROTH, S_IWOTH)) {
    // Every user may, by the permission bits: something else refuses.
    return text + "its permissions let every user read and write it, so an "
                  "access list or a security policy refuses; ask the "
                  "administrator.";
  }
  return text + "only its owner '" + owner +
         "' may read and write it (no group may). Run as that user, or ask "
         "the administrator to give the port to a group of the user (a udev "
         "rule).";
}

CSerialPort::CSerialPort(OperatorPrompt& prompt, StatusSink* diagnostics,
                         std::string devicePath)
    : prompt_(prompt),
      diagnostics_(diagnostics),
      devicePath_(std::move(devicePath)) {}

CSerialPort::~CSerialPort() { Close(); }

int CSerialPort::Open(int port, int baud, int signalType) {
  // The download job opens "its port" by number. A port made for a device
  // (the command line resolves its --port to one) opens that device: the
  // number is then only what the job and the log call the port, and may be
  // 0 for a path that no number maps to.
  if (!devicePath_.empty()) return OpenPath(devicePath_, baud, signalType);
  const std::string path = PortDevicePath(port);
  if (path.empty()) {
    if (fd_ >= 0) Close();
    lastOpenErrno_ = ENODEV;
    lastOpenError_ = "COM" + std::to_string(port) +
                     " has no device on this system (set QUORVEL_COM" +
                     std::to_string(port) + " to its device path).";
    return 0;
  }
  return OpenPath(path, baud, signalType);
}

int CSerialPort::OpenPath(const std::string& devicePath, int baud,
                          int signalType) {
  // No caller opens an open channel; should one do so, the old device is
  // closed first, so that a failure leaves nothing open.
  if (fd_ >= 0) Close();
  lastOpenErrno_ = 0;
  lastOpenError_.clear();

  int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FailOpen(devicePath, errno, -1);

  // Exclusive for everyone: TIOCEXCL keeps other openers out (but not
  // root), the lock stops every other Open, in this process or another.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = (errno == EWOULDBLOCK) ? EBUSY : errno;
    return FailOpen(devicePath, err, fd);
  }
  if (ioctl(fd, TIOCEXCL) != 0) return FailOpen(devicePath, errno, fd);

  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return FailOpen(devicePath, errno, fd, true);
  speed_t speed = 0;
  if (!BaudToSpeed(baud, speed)) return FailOpen(devicePath, EINVAL, fd, true);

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
    return FailOpen(devicePath, errno, fd, true);

  // tcsetattr succeeds when any part was taken: read the settings back.
  termios got{};
  if (tcgetattr(fd, &got) != 0) return FailOpen(devicePath, errno, fd, true);
  if (cfgetospeed(&got) != speed || (got.c_cflag & CSIZE) != CS8 ||
      (got.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0 ||
      (got.c_iflag & (IXON | IXOFF)) != 0)
    return FailOpen(devicePath, EINVAL, fd, true);

  // DTR and RTS off. A pseudo-terminal has no modem lines (ENOTTY, some
  // drivers say EINVAL); that is no reason to refuse the port.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
    return FailOpen(devicePath, errno, fd, true);

  fd_ = fd;
  isOpen_ = 1;
  baud_ = baud;
  signalType_ = signalType;
  return 1;
}

int CSerialPort::FailOpen(const std::string& devicePath, int err, int fd,
                          bool exclusive) {
  if (exclusive) ioctl(fd, TIOCNXCL);
  if (fd >= 0) close(fd);  // also releases the lock
  lastOpenErrno_ = err;
  lastOpenError_ = DescribeOpenError(devicePath, err);
  return 0;
}

void CSerialPort::Close() {
  if (fd_ >= 0) {
    // Everything Send handed over reaches the line first; only unread
    // input is discarded.
    // Output that cannot leave (a stuck device, a stop request) is
    // discarded, or the system's close would wait for it in turn.
    if (!Drain(fd_, baud_, stopGate_)) tcflush(fd_, TCOFLUSH);
    tcflush(fd_, TCIFLUSH);
    // A pseudo-terminal keeps its exclusive flag after the last close (its
    // master holds it): without this, the next Open by anyone but root
    // would find the port busy.
    ioctl(fd_, TIOCNXCL);
    close(fd_);
  }
  fd_ = -1;
  isOpen_ = 0;
}

bool CSerialPort::FlushTx() {
  if (isOpen_ == 0) {
    prompt_.Message(BoxStyle::Error, kCaption,
                    "Channel not open! Cannot flush an unopened channel.");
    return false;
  }
  // Nothing sent is ever thrown away: the output is left to drain instead
  // of being discarded (a discard would drop bytes the target still needs,
  // such as a restart command sent just before).
  if (!Drain(fd_, baud_, stopGate_)) {
    if (Stopping(stopGate_)) return false;  // the job is ending: no box
    prompt_.Message(BoxStyle::Error, kCaption,
                    "Error flushing COM port TX buffer!");
    return false;
  }
  return true;
}

bool CSerialPort::FlushRx() {
  if (isOpen_ == 0) {
    prompt_.Message(BoxStyle::Error, kCaption,
                    "Channel not open! Cannot flush an unopened channel.");
    return false;
  }
  if (tcflush(fd_, TCIFLUSH) != 0) {
    prompt_.Message(BoxStyle::Error, kCaption,
                    "Error flushing COM port RX buffer!");
    return false;
  }
  return true;
}

int64_t CSerialPort::WriteTimeoutMs(int count) const {
  // Below 57600 baud the write allowance is 38400 / baud ms a byte, several
  // times the bytes' time on the wire.
  const int perByte = (baud_ > 0) ? 38400 / baud_ : 0;
  if (perByte > 0) return static_cast<int64_t>(perByte) * count;
  return WireMs(count, baud_) + kWireMarginMs;
}

int CSerialPort::Send(const uint8_t* data, int count) {
  if (fd_ < 0 || data == nullptr || count <= 0) return 0;

  // The whole block within the write time-out; a time-out returns what was
  // written so far, a write error 0.
  const int64_t deadline = NowMs() + WriteTimeoutMs(count);
  int written = 0;
  while (written < count) {
    // A stop request ends the write with what has gone so far.
    if (Stopping(stopGate_)) break;
    const ssize_t n = write(fd_, data + written, count - written);
    if (n > 0) {
      written += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{fd_, POLLOUT, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kStopSliceMs)));
    if (r < 0 && errno != EINTR) return 0;
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) return 0;
  }
  if (written == 0) return 0;
  // The bytes leave before Send returns, so that no later flush or close
  // can catch them still queued.
  Drain(fd_, baud_, stopGate_);

  if (signalType_ != 1) return written;

  // One wire: what was sent comes back as an echo. Take it out of the
  // receive queue (it may still be arriving), check it, then drop whatever
  // else came with it and pause.
  ReadBackEcho(data, written);
  if (!FlushRx()) return 0;
  SleepMs(kOneWirePauseMs);
  return written;
}

void CSerialPort::ReadBackEcho(const uint8_t* sent, int count) {
  std::vector<uint8_t> echo(static_cast<size_t>(count));
  // Time on the wire: 10 bits a byte (start, 8 data, stop).
  const int64_t wireMs =
      (baud_ > 0) ? (static_cast<int64_t>(count) * 10 * 1000 + baud_ - 1) / baud_
                  : 0;
  const int64_t deadline = NowMs() + wireMs + kEchoMarginMs;
  int got = 0;
  while (got < count) {
    const ssize_t n = read(fd_, echo.data() + got, count - got);
    if (n > 0) {
      got += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
  }
  if (diagnostics_ == nullptr) return;
  char line[200];
  if (got < count) {
    std::snprintf(line, sizeof line,
                  "[Notice] : One-wire echo incomplete: %d of %d bytes came "
                  "back. Check the signal wiring and the Interface Type \r\n",
                  got, count);
    diagnostics_->LogLine(line);
    return;
  }
  for (int i = 0; i < count; ++i) {
    if (echo[i] != sent[i]) {
      std::snprintf(line, sizeof line,
                    "[Notice] : One-wire echo differs at byte %d of %d "
                    "(sent 0x%02X, back 0x%02X). Check the signal wiring "
                    "and the Interface Type \r\n",
                    i + 1, count, sent[i], echo[i]);
      diagnostics_->LogLine(line);
      return;
    }
  }
}

int CSerialPort::Receive(uint8_t* buffer, int size) {
  if (fd_ < 0 || buffer == nullptr || size <= 0) return 0;
  for (;;) {
    const ssize_t n = read(fd_, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    // With VMIN=0/VTIME=0 an empty queue reads as 0; with O_NONBLOCK as
    // EAGAIN. Both mean: nothing has arrived.
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

int CSerialPort::BytesAvailable() {
  if (fd_ < 0) return 0;
  int count = 0;
  if (ioctl(fd_, FIONREAD, &count) != 0 || count < 0) return 0;
  return count;
}
