// Port arguments and port numbers (COM1..COM15 in the dialog), resolved
// once to the port they are (port_address.h).
//
//   QUORVEL_COM<n>, when set, names the device of port n, or a network
//   port (rfc2217://host:port); otherwise the platform's own name for
//   COM<n> (FixedNumberedPort, port_system.h).
#pragma once

#include <optional>
#include <string>

#include "serial/port_address.h"

// The port of port number `port`; nothing when it has none (or the
// environment names a network port wrongly).
std::optional<PortAddress> NumberedPort(int port);

// Why port number `port` cannot be opened when it has no port: "COM16 has
// no device on this system (set QUORVEL_COM16 to its device path)."
std::string NoPortForNumberText(int port);

// The device path of port number `port` ("" when it has none).
std::string PortDevicePath(int port);

// The port number whose device is `devicePath` (env mapping first, then the
// fixed mapping), or 0 when none.
int PortNumberForPath(const std::string& devicePath);

// A port argument of the command line, resolved once to the port the job
// claims and opens.
struct PortArgument {
  PortAddress address;  // the port to open
  // The port number the job and the log speak of: the number given, or the
  // one mapped to the path (0 when no number maps to it).
  int portNumber = 0;
  // How the operator's lines name the port: "COM<n>" for a port given by
  // its number, else the argument as given.
  std::string label;
};

// Reads a port argument: "COM5", "5", a device path, a bare device name
// ("ttyUSB0": ./ttyUSB0 when the current folder holds such a file, else
// /dev/ttyUSB0; a bare name starts with a letter and not with "COM"), or a
// network port "rfc2217://host:port" (the scheme in any case; an IPv6 host
// in brackets; port 1..65535). Nothing when it is none of these, a number
// without a device, or a network URL without a host or a valid port.
std::optional<PortArgument> ResolvePortArgument(const std::string& text);
