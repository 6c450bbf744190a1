// Port numbers (COM1..COM15 in the dialog) and the device paths behind them.
//
//   QUORVEL_COM<n>, when set, names the device of port n;
//   otherwise COM1..COM4 are /dev/ttyS0..3, COM5..COM9 /dev/ttyUSB0..4 and
//   COM10..COM15 /dev/ttyACM0..5.
#pragma once

#include <string>

// The device path of port number `port` ("" when it has none).
std::string PortDevicePath(int port);

// The port number whose device is `devicePath` (env mapping first, then the
// fixed mapping), or 0 when none.
int PortNumberForPath(const std::string& devicePath);

// Reads a port argument: "COM5", "5", a device path, or a bare device name
// ("ttyUSB0": ./ttyUSB0 when the current folder holds such a file, else
// /dev/ttyUSB0; a bare name starts with a letter and not with "COM"). Sets
// `port` (0 for a path without a number), `devicePath` and, when given,
// `byPath` (true for a path or a name: the device is opened by its path);
// false when it is none of these.
bool ParsePortArgument(const std::string& text, int& port,
                       std::string& devicePath, bool* byPath = nullptr);
