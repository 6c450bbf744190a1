// TcpLink on BSD sockets: a non-blocking TCP socket, polled.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "serial/tcp_link.h"

namespace {

// Connection attempts are cut into waits this long, so that a stop
// request ends them.
constexpr int kSliceMs = 20;

// Steady clock, so a change of the wall clock cannot move a connection deadline. Its epoch is
// arbitrary; only differences between two readings mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Owns the connected socket and closes it when destroyed. Read and Write return a byte count, 0
// when the socket would block (wait with WaitReadable or WaitWritable, then call again), or -1
// once the link has ended.
class PosixTcpLink final : public TcpLink {
 public:
  explicit PosixTcpLink(int fd) : fd_(fd) {}
  ~PosixTcpLink() override { ::close(fd_); }

  int Write(const uint8_t* data, int count) override {
    // A non-empty endText_ marks the link as ended. The mark sticks, so every later call fails
    // without touching the socket.
    if (!endText_.empty()) return -1;
    for (;;) {
      // MSG_NOSIGNAL: writing to a peer that has gone away fails with EPIPE instead of raising
      // SIGPIPE, which would end the process.
      const ssize_t n = ::send(fd_, data, static_cast<size_t>(count),
                               MSG_NOSIGNAL);
      // A send may take only part of the data; the caller sends the rest.
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      endText_ = std::strerror(errno);
      return -1;
    }
  }

  int Read(uint8_t* buffer, int size) override {
    if (!endText_.empty()) return -1;
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(size), 0);
      if (n > 0) return static_cast<int>(n);
      // recv returning 0 is the server's orderly shutdown, not an empty read.
      if (n == 0) {
        endText_ = "closed by the server";
        return -1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      endText_ = std::strerror(errno);
      return -1;
    }
  }

  Wait WaitReadable(int ms) override { return PollFor(POLLIN, ms); }
  Wait WaitWritable(int ms) override { return PollFor(POLLOUT, ms); }
  std::string EndText() const override { return endText_; }

 private:
  // A negative ms is clamped to 0, because poll given -1 would block with no limit. An EINTR
  // starts the full wait again.
  Wait PollFor(short events, int ms) {
    pollfd p{fd_, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, std::max(ms, 0));
      if (r > 0) return Wait::Ready;  // an error or hang-up shows in the I/O
      if (r == 0) return Wait::TimedOut;
      if (errno != EINTR) return Wait::Failed;
    }
  }

  const int fd_;
  std::string endText_;
};

// One connection attempt to one address within `deadline`: the socket, or
// -1 with `err` set (ETIMEDOUT when the time ran out, ECANCELED when
// stopped).
int ConnectOne(const addrinfo& a, int64_t deadline, int& err,
               const std::function<bool()>& stopping) {
  // Non-blocking, so connect returns at once and the wait can be cut into slices. SOCK_CLOEXEC
  // keeps the descriptor out of child processes.
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK |
                                            SOCK_CLOEXEC,
                          a.ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  // EINPROGRESS is the normal answer of a non-blocking connect; any other error ends this address.
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0 && errno != EINPROGRESS) {
    err = errno;
    ::close(fd);
    return -1;
  }
  for (;;) {
    // Looked at before every slice, so a stop request ends the attempt within about kSliceMs.
    if (stopping && stopping()) {
      err = ECANCELED;
      break;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      err = ETIMEDOUT;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    // Each slice is the shorter of the time left and kSliceMs: with 7 ms left, poll waits 7 ms.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
    if (r < 0 && errno != EINTR) {
      err = errno;
      break;
    }
    // A slice that timed out, or an EINTR, goes round again to look at the stop request and the
    // deadline.
    if (r <= 0) continue;
    int soError = 0;
    socklen_t len = sizeof soError;
    // Writable alone does not mean connected: SO_ERROR holds the result of the connect.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
      soError = errno;
    if (soError != 0) {
      err = soError;
      break;
    }
    // Each request is a byte or a row: sent at once, not held back for
    // the acknowledgement of the last segment.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The caller now owns the descriptor.
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

std::unique_ptr<TcpLink> ConnectTcp(const std::string& host, int port,
                                    int timeoutMs, TcpLinkError& error,
                                    const std::function<bool()>& stopping) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // AI_NUMERICSERV: the service is the decimal port, so no service name is looked up.
  // AI_ADDRCONFIG leaves out address families this machine has no address for.
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0 || list == nullptr) {
    error.kind = TcpLinkError::Kind::HostNotFound;
    // With EAI_SYSTEM, the reason is in errno, not in the code.
    error.text = gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai);
    if (list != nullptr) ::freeaddrinfo(list);
    return nullptr;
  }
  // One deadline covers every address. If the first address uses up a 3000 ms timeout, the loop
  // stops with ETIMEDOUT and the later addresses are never tried.
  const int64_t deadline = NowMs() + timeoutMs;
  // The most telling failure wins: a refusal says more than a time-out on
  // another of the host's addresses.
  int refused = 0, lastErr = ETIMEDOUT;
  int fd = -1;
  for (const addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    int err = 0;
    fd = ConnectOne(*a, deadline, err, stopping);
    if (fd >= 0) break;
    // If the first address refuses and the second times out, the result is Refused, with the
    // refusal's text.
    if (err == ECONNREFUSED) refused = err;
    lastErr = err;
    if (err == ECANCELED || err == ETIMEDOUT) break;
  }
  ::freeaddrinfo(list);
  if (fd >= 0) return std::make_unique<PosixTcpLink>(fd);
  // A stop outranks a refusal, a refusal outranks a time-out, and anything else is Failed.
  if (lastErr == ECANCELED) {
    error.kind = TcpLinkError::Kind::Stopped;
  } else if (refused != 0) {
    error.kind = TcpLinkError::Kind::Refused;
    lastErr = refused;
  } else if (lastErr == ETIMEDOUT) {
    error.kind = TcpLinkError::Kind::TimedOut;
  } else {
    error.kind = TcpLinkError::Kind::Failed;
  }
  error.text = std::strerror(lastErr);
  return nullptr;
}
