// The serial ports present on the machine, for the COM Port Manager and
// `quorvel-flash ports`.
#pragma once

#include <string>
#include <vector>

struct PresentPort {
  std::string devicePath;   // /dev/ttyUSB0
  int portNumber = 0;       // from the port naming; 0 when it has none
  std::string description;  // what a technician recognises: USB product,
                            // vendor, device path
  // The name as the COM Port Manager shows it: description + " (COMn)".
  std::string DisplayName() const;
};

// The serial devices the system lists (ListSystemPorts, port_system.h)
// and the ports named by QUORVEL_COM<n>, numbered ports first.
std::vector<PresentPort> ListPresentPorts();

// The sysfs fallback on its own (systems with a sysfs): the ttys under `sysClassTty` (normally
// /sys/class/tty) that have a device, with device paths under `devDir`
// (normally /dev). Ports named only by QUORVEL_COM<n> are not added.
std::vector<PresentPort> ListPortsFromSysfs(const std::string& sysClassTty,
                                            const std::string& devDir);
