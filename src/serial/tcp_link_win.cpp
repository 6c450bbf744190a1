// TcpLink on Winsock: a non-blocking TCP socket, waited on with select().
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "serial/tcp_link.h"

namespace {

// Connection attempts are cut into waits this long, so that a stop
// request ends them.
constexpr int kSliceMs = 20;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Winsock is started once for the process and left running: a job opens a
// network port several times, and the system ends it with the process.
bool StartWinsock() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

// The system's wording of a Winsock error, without its line end.
std::string ErrorText(int code) {
  char buffer[512] = {};
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
      buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "network error " + std::to_string(code);
  return text;
}

// Waits up to `ms` for `s` to be readable (or, `write`, writable); a
// failed connection attempt shows in the exception set.
int SelectOne(SOCKET s, bool write, int ms) {
  fd_set set, failed;
  FD_ZERO(&set);
  FD_ZERO(&failed);
  FD_SET(s, &set);
  FD_SET(s, &failed);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, write ? nullptr : &set, write ? &set : nullptr, &failed,
                  &tv);
}

class WinTcpLink final : public TcpLink {
 public:
  explicit WinTcpLink(SOCKET s) : s_(s) {}
  ~WinTcpLink() override { ::closesocket(s_); }

  int Write(const uint8_t* data, int count) override {
    if (!endText_.empty()) return -1;
    const int n = ::send(s_, reinterpret_cast<const char*>(data), count, 0);
    if (n >= 0) return n;
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return 0;
    endText_ = ErrorText(err);
    return -1;
  }

  int Read(uint8_t* buffer, int size) override {
    if (!endText_.empty()) return -1;
    const int n = ::recv(s_, reinterpret_cast<char*>(buffer), size, 0);
    if (n > 0) return n;
    if (n == 0) {
      endText_ = "closed by the server";
      return -1;
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return 0;
    endText_ = ErrorText(err);
    return -1;
  }

  Wait WaitReadable(int ms) override { return SelectFor(false, ms); }
  Wait WaitWritable(int ms) override { return SelectFor(true, ms); }
  std::string EndText() const override { return endText_; }

 private:
  Wait SelectFor(bool write, int ms) {
    const int r = SelectOne(s_, write, std::max(ms, 0));
    if (r > 0) return Wait::Ready;  // an error or hang-up shows in the I/O
    return r == 0 ? Wait::TimedOut : Wait::Failed;
  }

  const SOCKET s_;
  std::string endText_;
};

// One connection attempt to one address within `deadline`: the socket, or
// INVALID_SOCKET with `err` set (WSAETIMEDOUT when the time ran out,
// WSAECANCELLED when stopped).
SOCKET ConnectOne(const addrinfo& a, int64_t deadline, int& err,
                  const std::function<bool()>& stopping) {
  SOCKET s = ::socket(a.ai_family, a.ai_socktype, a.ai_protocol);
  if (s == INVALID_SOCKET) {
    err = ::WSAGetLastError();
    return INVALID_SOCKET;
  }
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
      (::connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0 &&
       ::WSAGetLastError() != WSAEWOULDBLOCK)) {
    err = ::WSAGetLastError();
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  for (;;) {
    if (stopping && stopping()) {
      err = WSAECANCELLED;
      break;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      err = WSAETIMEDOUT;
      break;
    }
    const int r =
        SelectOne(s, true, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
    if (r < 0) {
      err = ::WSAGetLastError();
      break;
    }
    if (r == 0) continue;
    int soError = 0;
    int len = sizeof soError;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR,
                     reinterpret_cast<char*>(&soError), &len) != 0)
      soError = ::WSAGetLastError();
    if (soError != 0) {
      err = soError;
      break;
    }
    // Each request is a byte or a row: sent at once, not held back for
    // the acknowledgement of the last segment.
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<const char*>(&one), sizeof one);
    return s;
  }
  ::closesocket(s);
  return INVALID_SOCKET;
}

}  // namespace

std::unique_ptr<TcpLink> ConnectTcp(const std::string& host, int port,
                                    int timeoutMs, TcpLinkError& error,
                                    const std::function<bool()>& stopping) {
  if (!StartWinsock()) {
    error.kind = TcpLinkError::Kind::Failed;
    error.text = "the system's network support (Winsock) did not start";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0 || list == nullptr) {
    error.kind = TcpLinkError::Kind::HostNotFound;
    error.text = ErrorText(gai != 0 ? gai : WSAHOST_NOT_FOUND);
    if (list != nullptr) ::freeaddrinfo(list);
    return nullptr;
  }
  const int64_t deadline = NowMs() + timeoutMs;
  // The most telling failure wins: a refusal says more than a time-out on
  // another of the host's addresses.
  int refused = 0, lastErr = WSAETIMEDOUT;
  SOCKET s = INVALID_SOCKET;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int err = 0;
    s = ConnectOne(*a, deadline, err, stopping);
    if (s != INVALID_SOCKET) break;
    if (err == WSAECONNREFUSED) refused = err;
    lastErr = err;
    if (err == WSAECANCELLED || err == WSAETIMEDOUT) break;
  }
  ::freeaddrinfo(list);
  if (s != INVALID_SOCKET) return std::make_unique<WinTcpLink>(s);
  if (lastErr == WSAECANCELLED) {
    error.kind = TcpLinkError::Kind::Stopped;
  } else if (refused != 0) {
    error.kind = TcpLinkError::Kind::Refused;
    lastErr = refused;
  } else if (lastErr == WSAETIMEDOUT) {
    error.kind = TcpLinkError::Kind::TimedOut;
  } else {
    error.kind = TcpLinkError::Kind::Failed;
  }
  error.text = ErrorText(lastErr);
  return nullptr;
}
