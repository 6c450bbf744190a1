#include "serial/port_list.h"

#include <algorithm>
#include <string_view>

#include "serial/port_names.h"
#include "serial/port_system.h"

namespace {

// "<vendor> <model> - /dev/ttyUSB0", or with only the driver known
// "Serial port, driver serial8250 - /dev/ttyS0".
std::string Describe(const SystemPort& t) {
  std::string name;
  if (!t.model.empty()) {
    // Many models already start with the vendor's name.
    if (!t.vendor.empty() && t.model.rfind(t.vendor, 0) != 0)
      name = t.vendor + " ";
    name += t.model;
  } else if (!t.vendor.empty()) {
    name = t.vendor + " serial port";
  } else if (!t.driver.empty()) {
    name = "Serial port, driver " + t.driver;
  } else {
    name = "Serial port";
  }
  return name + " - " + t.devicePath;
}

// The path with links resolved, or as given when it does not exist.
std::string Canonical(const std::string& path) {
  std::string canon = CanonicalPath(path);
  return canon.empty() ? path : canon;
}

std::vector<PresentPort> MakePorts(const std::vector<SystemPort>& found) {
  std::vector<PresentPort> ports;
  ports.reserve(found.size());
  for (const SystemPort& t : found) {
    PresentPort p;
    p.devicePath = t.devicePath;
    p.portNumber = PortNumberForPath(t.devicePath);
    p.description = Describe(t);
    ports.push_back(std::move(p));
  }
  return ports;
}

void SortPorts(std::vector<PresentPort>& ports) {
  // Numbered ports by number, then the others by path.
  std::sort(ports.begin(), ports.end(),
            [](const PresentPort& a, const PresentPort& b) {
              const bool an = a.portNumber > 0, bn = b.portNumber > 0;
              if (an != bn) return an;
              if (an && a.portNumber != b.portNumber)
                return a.portNumber < b.portNumber;
              return a.devicePath < b.devicePath;
            });
}

// Ports named by QUORVEL_COM<n> whose device exists and is not yet listed
// (a virtual target on a pseudo-terminal, for one).
void AddEnvironmentPorts(std::vector<PresentPort>& ports) {
  for (const auto& [name, path] : EnvironmentWithPrefix("QUORVEL_COM")) {
    if (path.empty()) continue;
    if (!PathExists(path)) continue;
    const std::string canon = Canonical(path);
    const bool listed =
        std::any_of(ports.begin(), ports.end(), [&](const PresentPort& p) {
          return Canonical(p.devicePath) == canon;
        });
    if (listed) continue;
    PresentPort p;
    p.devicePath = path;
    p.portNumber = PortNumberForPath(path);
    p.description = "Serial port named by " + name + " - " + path;
    ports.push_back(std::move(p));
  }
}

}  // namespace

std::string PresentPort::DisplayName() const {
  // The COM Port Manager takes the first "(COM" of a name as the port: a
  // description that happens to hold one must not be mistaken for it.
  std::string text = description;
  for (size_t at = text.find("(COM"); at != std::string::npos;
       at = text.find("(COM", at + 1))
    text.replace(at, 4, "(Com");
  if (portNumber > 0) text += " (COM" + std::to_string(portNumber) + ")";
  return text;
}

std::vector<PresentPort> ListPortsFromSysfs(const std::string& sysClassTty,
                                            const std::string& devDir) {
  std::vector<PresentPort> ports = MakePorts(ListSysfsPorts(sysClassTty, devDir));
  SortPorts(ports);
  return ports;
}

std::vector<PresentPort> ListPresentPorts() {
  std::vector<PresentPort> ports = MakePorts(ListSystemPorts());
  AddEnvironmentPorts(ports);
  SortPorts(ports);
  return ports;
}
