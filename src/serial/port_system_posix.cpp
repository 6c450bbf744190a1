// Naming and listing serial ports on a POSIX system: libudev where the
// build found it, else Linux's sysfs.
#include "serial/port_system.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

#ifdef QV_HAVE_UDEV
#include <libudev.h>
#endif

extern char** environ;

namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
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
void FillFromSysfsDevice(const std::string& deviceDir, SystemPort& t) {
  std::string dir = CanonicalPath(deviceDir);
  if (dir.empty()) dir = deviceDir;
  bool haveDriver = false;
  while (!dir.empty() && dir != "/" && dir.find("/devices") != std::string::npos) {
    if (!haveDriver) {
      const std::string drv = LinkBase(dir + "/driver");
      if (!drv.empty() && !IsSerialCoreLayer(LinkBase(dir + "/subsystem"))) {
        t.driver = drv;
        haveDriver = true;
      }
    }
    if (PathExists(dir + "/idVendor")) {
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
bool ListWithUdev(std::vector<SystemPort>& out) {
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
    SystemPort t;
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
    out.push_back(std::move(t));
    udev_device_unref(dev);  // also releases the parents it handed out
  }
  udev_enumerate_unref(en);
  udev_unref(u);
  return true;
}
#endif

}  // namespace

std::vector<SystemPort> ListSysfsPorts(const std::string& sysClassTty,
                                       const std::string& devDir) {
  std::vector<SystemPort> ports;
  DIR* d = opendir(sysClassTty.c_str());
  if (d == nullptr) return ports;
  while (dirent* ent = readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = sysClassTty + "/" + name;
    // Only ttys with a device behind them: no consoles, no ptys.
    if (!PathExists(base + "/device")) continue;
    if (IsEmptyUartSlot(ReadAttr(base + "/type"))) continue;
    SystemPort t;
    t.devicePath = devDir + "/" + name;
    FillFromSysfsDevice(base + "/device", t);
    ports.push_back(std::move(t));
  }
  closedir(d);
  return ports;
}

std::vector<SystemPort> ListSystemPorts() {
#ifdef QV_HAVE_UDEV
  std::vector<SystemPort> ports;
  if (ListWithUdev(ports)) return ports;
#endif
  return ListSysfsPorts("/sys/class/tty", "/dev");
}

std::optional<PortAddress> FixedNumberedPort(int port) {
  const auto device = [](const char* stem, int n) {
    return PortAddress::Serial(stem + std::to_string(n));
  };
  if (port < 1) return std::nullopt;
  if (port <= 4) return device("/dev/ttyS", port - 1);
  if (port <= 9) return device("/dev/ttyUSB", port - 5);
  if (port <= 15) return device("/dev/ttyACM", port - 10);
  return std::nullopt;
}

std::string CanonicalPath(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::pair<std::string, std::string>> EnvironmentWithPrefix(
    std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> found;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, prefix.size()) != prefix) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    found.emplace_back(std::string(entry.substr(0, eq)),
                       std::string(entry.substr(eq + 1)));
  }
  return found;
}

bool IsDevicePathArgument(const std::string& text) {
  return text.find('/') != std::string::npos;
}

std::string BareDeviceNamePath(const std::string& name) {
  // A file of that name in the current folder wins, as a path would.
  return PathExists(name) ? "./" + name : "/dev/" + name;
}
