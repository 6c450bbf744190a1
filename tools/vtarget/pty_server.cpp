#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vtarget {
namespace {

int BaudOf(speed_t s) {
  switch (s) {
    case B300: return 300;
    case B600: return 600;
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
  }
}

}  // namespace

PtyServer::~PtyServer() { Stop(); }

uint32_t PtyServer::NowMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
          .count());
}

bool PtyServer::Start(std::string& error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    Stop();
    return false;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    error = std::string("ptsname: ") + std::strerror(errno);
    Stop();
    return false;
  }
  slavePath_ = name;
  // Open the slave once to give it raw line settings, and close it again:
  // from then on the master reports a hang-up (POLLHUP, reads fail with
  // EIO) exactly while no host has the slave open. The host can open it
  // exclusively, since nothing of ours keeps it open.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  termios t{};
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(slave, TCSANOW, &t);
  }
  close(slave);
  return true;
}

void PtyServer::Stop() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

int PtyServer::ReadBaud() const {
  // On Linux the master's tcgetattr reports the slave's line settings.
  termios t{};
  if (tcgetattr(master_, &t) != 0) return 0;
  return BaudOf(cfgetospeed(&t));
}

void PtyServer::Deliver(uint32_t now) {
  target_.Collect(now, pending_);
  size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = write(master_, pending_.data() + done, pending_.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the host is not reading: keep the rest for later
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(done));
}

void PtyServer::Run(const std::atomic<bool>& stop, int exitAfterRestarts) {
  uint32_t restartSeenMs = 0;
  bool restartSeen = false;
  uint8_t buf[4096];
  while (!stop.load() && master_ >= 0) {
    const uint32_t now = NowMs();

    if (target_.HungUp()) {
      // Pull the plug: the host's port goes away.
      Stop();
      return;
    }
    if (exitAfterRestarts > 0 && target_.GetStats().restarts >= exitAfterRestarts) {
      if (!restartSeen) {
        restartSeen = true;
        restartSeenMs = now;
      }
      if (!hostPresent_ || now - restartSeenMs >= 3000) return;
    }

    // Wait for the host's bytes or the target's next event.
    int timeout = 50;
    if (const auto next = target_.NextEventMs()) {
      const int32_t due = static_cast<int32_t>(*next - now);
      timeout = due <= 0 ? 0 : std::min(due, 50);
    }
    if (!hostPresent_) timeout = std::min(timeout, 2);
    pollfd pfd{master_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
    const int r = poll(&pfd, 1, hostPresent_ ? timeout : 0);
    if (r < 0 && errno != EINTR) return;
    const uint32_t t = NowMs();

    if (r > 0 && (pfd.revents & POLLIN)) {
      // Bytes first (a closing host's last bytes are still readable), then
      // the line settings they were sent with.
      for (;;) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        if (!hostPresent_) {
          hostPresent_ = true;
          baud_ = ReadBaud();
          target_.HostOpened(baud_, t);
        }
        const int baud = ReadBaud();
        if (baud != baud_) {
          baud_ = baud;
          target_.HostBaud(baud_, t);
        }
        target_.HostBytes(buf, static_cast<size_t>(n), t);
      }
    }

    const bool hangup = r > 0 && (pfd.revents & POLLHUP) != 0;
    if (hangup && hostPresent_) {
      hostPresent_ = false;
      pending_.clear();
      target_.HostClosed(t);
    } else if (!hangup && !hostPresent_ && r >= 0) {
      hostPresent_ = true;
      baud_ = ReadBaud();
      target_.HostOpened(baud_, t);
    } else if (hostPresent_) {
      const int baud = ReadBaud();
      if (baud != baud_) {
        baud_ = baud;
        target_.HostBaud(baud_, t);
      }
    }

    if (hostPresent_) {
      Deliver(t);
    } else {
      target_.Collect(t, pending_);  // runs the target; nobody hears it
      pending_.clear();
      // The master reports the hang-up at once: sleep instead of spinning.
      int sleepMs = 2;
      if (const auto next = target_.NextEventMs()) {
        const int32_t due = static_cast<int32_t>(*next - t);
        sleepMs = std::clamp(due, 0, 2);
      }
      if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    }
  }
  if (stop.load() && master_ >= 0) Settle();
}

void PtyServer::Settle() {
  // Told to end: what the host wrote has left its port and is on the line,
  // so a unit would take it (a restart byte sent just before the host
  // exits, say). Read what is left and let the target take every byte up
  // to the moment the last one has crossed, before the summary is written.
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;
    target_.HostBytes(buf, static_cast<size_t>(n), NowMs());
  }
  std::vector<uint8_t> unheard;
  target_.Collect(std::max(NowMs(), target_.InputIdleMs()), unheard);
}

}  // namespace vtarget
