// The platform's part of naming and listing serial ports: what the system
// says about its devices, its file names and the environment. port_names.cpp
// and port_list.cpp keep the rules (the port numbers, the descriptions, the
// order) and meet the system only through this seam.
//
// One file a platform, chosen by the build: port_system_posix.cpp (udev or
// sysfs for the list, realpath for the names, the /dev names of the COM
// numbers), port_system_win.cpp (the Setup API's Ports class, the device
// names "COM<n>" and "\\.\COM<n>").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serial/port_address.h"

// What the system knows about one serial device.
struct SystemPort {
  std::string devicePath;  // the name to open it by
  std::string vendor;      // "" when unknown
  std::string model;       // "" when unknown
  std::string driver;      // "" when unknown
};

// The serial devices present, with what is known of each, in no order.
std::vector<SystemPort> ListSystemPorts();

// The ttys under `sysClassTty` (a sysfs tree's class/tty) that have a
// device, with device paths under `devDir`, in no order. The fallback of
// ListSystemPorts where udev is absent (systems with a sysfs only).
std::vector<SystemPort> ListSysfsPorts(const std::string& sysClassTty,
                                       const std::string& devDir);

// The port that port number `port` (COM<port>) is on this platform when the
// environment names no device for it: on POSIX, COM1..COM4 are
// /dev/ttyS0..3, COM5..COM9 /dev/ttyUSB0..4 and COM10..COM15
// /dev/ttyACM0..5, and higher numbers have none; a Windows half makes
// "\\.\COM<port>" of every number.
std::optional<PortAddress> FixedNumberedPort(int port);

// The file's one name with links resolved (/dev/serial/by-id/... names the
// same device as /dev/ttyUSB0); "" when it does not exist.
std::string CanonicalPath(const std::string& path);

// Whether something exists at `path` (a link is followed).
bool PathExists(const std::string& path);

// The environment's variables whose names start with `prefix`, as (name,
// value), in the environment's order.
std::vector<std::pair<std::string, std::string>> EnvironmentWithPrefix(
    std::string_view prefix);

// Whether a port argument names its device by a path: one with a "/" (and
// on Windows one with a "\\" too, such as "\\.\COM5" or wine's
// "\\?\unix\dev\pts\3").
bool IsDevicePathArgument(const std::string& text);

// The device a bare device name ("ttyUSB0") stands for: ./<name> when the
// current folder holds such a file, else /dev/<name>; on Windows the name in
// the device namespace, "\\.\<name>".
std::string BareDeviceNamePath(const std::string& name);
