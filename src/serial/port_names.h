// Port numbers (COM1..COM15 in the dialog) and the device paths behind them.
//
//   QUORVEL_COM<n>, when set, names the device of port n;
//   otherwise COM1..COM4 are /dev/ttyS0..3, COM5..COM9 /dev/ttyUSB0..4 and
//   COM10..COM15 /dev/ttyACM0..5.
#pragma once

#include <optional>
#include <string>

// The device path of port number `port` ("" when it has none).
std::string PortDevicePath(int port);

// The port number whose device is `devicePath` (env mapping first, then the
// fixed mapping), or 0 when none.
int PortNumberForPath(const std::string& devicePath);

// A port argument of the command line, resolved once to the device the job
// opens.
struct PortArgument {
  std::string devicePath;  // the device to open
  // The port number the job and the log speak of: the number given, or the
  // one mapped to the path (0 when no number maps to it).
  int portNumber = 0;
  // How the operator's lines name the port: "COM<n>" for a port given by
  // its number, else the argument as given.
  std::string label;
};

// Reads a port argument: "COM5", "5", a device path, or a bare device name
// ("ttyUSB0": ./ttyUSB0 when the current folder holds such a file, else
// /dev/ttyUSB0; a bare name starts with a letter and not with "COM").
// Nothing when it is none of these, or a number without a device.
std::optional<PortArgument> ResolvePortArgument(const std::string& text);
