#include "serial/port_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "serial/port_names.h"

#ifdef QV_HAVE_UDEV
#include <libudev.h>
#endif

extern char** environ;

namespace {

// What is known about one tty with a device behind it.
struct TtyInfo {
  std::string devicePath;
  std::string vendor;
  std::string model;
  std::string driver;
};

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// "<vendor> <model> - /dev/ttyUSB0", or with only the driver known
// "Serial port, driver serial8250 - /dev/ttyS0".
std::string Describe(const TtyInfo& t) {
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

std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

PresentPort MakePort(const TtyInfo& t) {
  PresentPort p;
  p.devicePath = t.devicePath;
  p.portNumber = PortNumberForPath(t.devicePath);
  p.description = Describe(t);
  return p;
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

std::string ReadAttr(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return Trim(line);
}

std::string LinkBase(const std::string& link) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  std::string_view s(buf, static_cast<size_t>(n));
  const size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

bool IsDirOrLink(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The serial core puts "port" / "ctrl" devices of its own between a tty and
// the hardware; those say nothing to a technician.
bool IsSerialCoreLayer(const std::string& subsystem) {
  return subsystem == "serial-base";
}

// A tty of the serial core whose "type" is 0 (PORT_UNKNOWN) is a slot
// without a UART behind it (the platform ports ttyS4..ttyS31 and the like).
bool IsEmptyUartSlot(const std::string& typeValue) { return typeValue == "0"; }

// Walks from the tty's device up towards the root: the first driver that is
// not the serial core's own, and the USB device's manufacturer / product.
void FillFromSysfsDevice(const std::string& deviceDir, TtyInfo& t) {
  std::string dir = Canonical(deviceDir);
  bool haveDriver = false;
  while (!dir.empty() && dir != "/" && dir.find("/devices") != std::string::npos) {
    if (!haveDriver) {
      const std::string drv = LinkBase(dir + "/driver");
      if (!drv.empty() && !IsSerialCoreLayer(LinkBase(dir + "/subsystem"))) {
        t.driver = drv;
        haveDriver = true;
      }
    }
    if (IsDirOrLink(dir + "/idVendor")) {
      t.model = ReadAttr(dir + "/product");
      t.vendor = ReadAttr(dir + "/manufacturer");
      break;
    }
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
  }
}

#ifdef QV_HAVE_UDEV
std::string Prop(udev_device* d, const char* key) {
  const char* v = udev_device_get_property_value(d, key);
  return v != nullptr ? Trim(v) : std::string();
}

std::string SysAttr(udev_device* d, const char* key) {
  const char* v = udev_device_get_sysattr_value(d, key);
  return v != nullptr ? Trim(v) : std::string();
}

// udev's ID_MODEL / ID_VENDOR write blanks as '_'.
std::string Unmangle(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return Trim(s);
}

// false when udev cannot be used at all (the caller falls back to sysfs).
bool ListWithUdev(std::vector<PresentPort>& out) {
  udev* u = udev_new();
  if (u == nullptr) return false;
  udev_enumerate* en = udev_enumerate_new(u);
  if (en == nullptr || udev_enumerate_add_match_subsystem(en, "tty") < 0 ||
      udev_enumerate_scan_devices(en) < 0) {
    if (en != nullptr) udev_enumerate_unref(en);
    udev_unref(u);
    return false;
  }
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
    udev_device* dev =
        udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
    if (dev == nullptr) continue;
    const char* node = udev_device_get_devnode(dev);
    // Virtual consoles, ptmx and pseudo-terminals have no parent device.
    udev_device* parent = udev_device_get_parent(dev);
    if (node == nullptr || parent == nullptr ||
        IsEmptyUartSlot(SysAttr(dev, "type"))) {
      udev_device_unref(dev);
      continue;
    }
    TtyInfo t;
    t.devicePath = node;
    t.model = Prop(dev, "ID_MODEL_FROM_DATABASE");
    t.vendor = Prop(dev, "ID_VENDOR_FROM_DATABASE");
    udev_device* usb =
        udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    if (usb != nullptr) {
      if (t.model.empty()) t.model = SysAttr(usb, "product");
      if (t.vendor.empty()) t.vendor = SysAttr(usb, "manufacturer");
    }
    if (t.model.empty()) t.model = Unmangle(Prop(dev, "ID_MODEL"));
    if (t.vendor.empty()) t.vendor = Unmangle(Prop(dev, "ID_VENDOR"));
    t.driver = Prop(dev, "ID_USB_DRIVER");
    for (udev_device* p = parent; p != nullptr && t.driver.empty();
         p = udev_device_get_parent(p)) {
      const char* sub = udev_device_get_subsystem(p);
      const char* drv = udev_device_get_driver(p);
      if (drv != nullptr && !(sub != nullptr && IsSerialCoreLayer(sub)))
        t.driver = drv;
    }
    out.push_back(MakePort(t));
    udev_device_unref(dev);  // also releases the parents it handed out
  }
  udev_enumerate_unref(en);
  udev_unref(u);
  return true;
}
#endif

// Ports named by QUORVEL_COM<n> whose device exists and is not yet listed
// (a virtual target on a pseudo-terminal, for one).
void AddEnvironmentPorts(std::vector<PresentPort>& ports) {
  constexpr std::string_view kPrefix = "QUORVEL_COM";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, kPrefix.size()) != kPrefix) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq + 1 >= entry.size()) continue;
    const std::string name(entry.substr(0, eq));
    const std::string path(entry.substr(eq + 1));
    if (!IsDirOrLink(path)) continue;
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
  std::vector<PresentPort> ports;
  DIR* d = opendir(sysClassTty.c_str());
  if (d == nullptr) return ports;
  while (dirent* ent = readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = sysClassTty + "/" + name;
    // Only ttys with a device behind them: no consoles, no ptys.
    if (!IsDirOrLink(base + "/device")) continue;
    if (IsEmptyUartSlot(ReadAttr(base + "/type"))) continue;
    TtyInfo t;
    t.devicePath = devDir + "/" + name;
    FillFromSysfsDevice(base + "/device", t);
    ports.push_back(MakePort(t));
  }
  closedir(d);
  SortPorts(ports);
  return ports;
}

std::vector<PresentPort> ListPresentPorts() {
  std::vector<PresentPort> ports;
#ifdef QV_HAVE_UDEV
  if (!ListWithUdev(ports)) ports = ListPortsFromSysfs("/sys/class/tty", "/dev");
#else
  ports = ListPortsFromSysfs("/sys/class/tty", "/dev");
#endif
  AddEnvironmentPorts(ports);
  SortPorts(ports);
  return ports;
}
