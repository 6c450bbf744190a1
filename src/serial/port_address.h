// Where a job's port is: the value a port argument resolves to once, which
// the port claim and the channel factory (channel_factory.h) take as it is.
#pragma once

#include <string>

struct PortAddress {
  enum class Kind {
    // A serial device of a POSIX system, by its path (/dev/ttyUSB0).
    SerialDevice,
    // A Windows COM port, by the name it is opened with ("\\.\COM5").
    WindowsCom,
    // A port on another machine, reached over the network with the telnet
    // COM port control of RFC 2217 (rfc2217://host:port).
    Network,
  };

  Kind kind = Kind::SerialDevice;
  // SerialDevice: the device path; WindowsCom: the name to open; Network:
  // "".
  std::string device;
  // Network: the host's name or address (an IPv6 address without its
  // brackets) and the TCP port, 1..65535.
  std::string host;
  int tcpPort = 0;

  static PortAddress Serial(std::string path) {
    PortAddress a;
    a.device = std::move(path);
    return a;
  }

  // How the operator's lines name it: the device, or the network URL
  // ("rfc2217://[::1]:4000" for an IPv6 host).
  std::string Name() const {
    if (kind != Kind::Network) return device;
    const bool v6 = host.find(':') != std::string::npos;
    return "rfc2217://" + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(tcpPort);
  }

  bool operator==(const PortAddress&) const = default;
};
