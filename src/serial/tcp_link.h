// The platform's part of a network port: one TCP connection, driven
// without waiting. CNetworkPort (network_port.cpp) speaks the telnet COM
// port control over it and meets the network only through this seam.
//
// One file a platform, chosen by the build: tcp_link_posix.cpp (BSD
// sockets), tcp_link_win.cpp (Winsock); tcp_link_none.cpp for a platform
// that has neither.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TcpLink {
 public:
  // What a wait for the connection ended with.
  enum class Wait { Ready, TimedOut, Failed };

  // Closes the connection.
  virtual ~TcpLink() = default;

  // Writes what the connection takes now: the bytes written (> 0), 0 when
  // it takes nothing now, -1 when the connection has failed.
  virtual int Write(const uint8_t* data, int count) = 0;
  // Reads what has arrived: the bytes read (> 0), 0 when nothing is
  // waiting, -1 when the connection has ended (closed by the far end, or
  // failed); EndText() then says which.
  virtual int Read(uint8_t* buffer, int size) = 0;
  // Waits up to `ms` for something to read (or for the end the next Read
  // reports).
  virtual Wait WaitReadable(int ms) = 0;
  // Waits up to `ms` for room to write.
  virtual Wait WaitWritable(int ms) = 0;
  // How the connection ended, for the operator ("closed by the server",
  // "Connection reset by peer"); "" while it has not.
  virtual std::string EndText() const = 0;
};

// What a connection that could not be made says.
struct TcpLinkError {
  enum class Kind {
    HostNotFound,  // the name has no address (or could not be looked up)
    Refused,       // the host answered: nothing listens on that port
    TimedOut,      // no answer within the time allowed
    Stopped,       // the stop request ended the attempt
    Failed,        // any other reason (unreachable network, ...)
    Unsupported,   // this build reaches no network ports
  };
  Kind kind = Kind::Failed;
  // The system's reason, as it words it ("Name or service not known");
  // for Unsupported, the whole sentence.
  std::string text;
};

// Connects to TCP port `port` of `host` (a name, an IPv4 or an IPv6
// address), trying each of its addresses in turn, within `timeoutMs` in
// all. `stopping`, when given, is asked between short waits and ends the
// attempt when it answers true. Null, with `error` filled, when no
// connection was made. The link sends small writes at once (no Nagle
// delay): a one-byte request must not wait for an acknowledgement.
std::unique_ptr<TcpLink> ConnectTcp(const std::string& host, int port,
                                    int timeoutMs, TcpLinkError& error,
                                    const std::function<bool()>& stopping);
