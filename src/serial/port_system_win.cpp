// Serial ports on Windows: the Setup API's list of the Ports class, the
// device names "COM<n>" and "\\.\COM<n>", the process environment.
#include "serial/port_system.h"

#include <windows.h>
#include <devguid.h>
#include <setupapi.h>

#include <cctype>
#include <cwctype>

#include "output/win_text.h"

namespace {

// A device property as text ("" when the device has none).
std::string DeviceText(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  wchar_t buffer[1000] = {};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                         reinterpret_cast<BYTE*>(buffer),
                                         sizeof buffer - sizeof(wchar_t),
                                         nullptr) ||
      type != REG_SZ)
    return {};
  return Utf8FromWide(buffer);
}

// The port's name ("COM3") from the device's own registry key.
std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                  KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t name[256] = {};
  DWORD size = sizeof name - sizeof(wchar_t);
  DWORD type = 0;
  std::string text;
  if (RegQueryValueExW(key, L"PortName", nullptr, &type,
                       reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS &&
      type == REG_SZ)
    text = Utf8FromWide(name);
  RegCloseKey(key);
  return text;
}

// The number of "COM<n>", 0 for another name.
int ComNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 7) return 0;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return 0;
  int n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// "USB Serial Port (COM3)" without its " (COM3)": the list adds the port.
std::string WithoutPortSuffix(std::string name, const std::string& port) {
  const std::string suffix = " (" + port + ")";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.erase(name.size() - suffix.size());
  return name;
}

}  // namespace

std::vector<SystemPort> ListSystemPorts() {
  std::vector<SystemPort> ports;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr,
                                      DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return ports;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    const std::string port = PortNameOf(set, device);
    const int number = ComNumber(port);
    // Printer ports (LPT) share the class.
    if (number == 0) continue;
    std::string name = DeviceText(set, device, SPDRP_FRIENDLYNAME);
    if (name.empty()) name = DeviceText(set, device, SPDRP_DEVICEDESC);
    SystemPort p;
    p.devicePath = FixedNumberedPort(number)->device;
    p.vendor = DeviceText(set, device, SPDRP_MFG);
    p.model = WithoutPortSuffix(name, port);
    p.driver = DeviceText(set, device, SPDRP_SERVICE);
    ports.push_back(std::move(p));
  }
  SetupDiDestroyDeviceInfoList(set);
  return ports;
}

std::vector<SystemPort> ListSysfsPorts(const std::string&, const std::string&) {
  return {};  // no sysfs on Windows
}

std::optional<PortAddress> FixedNumberedPort(int port) {
  if (port < 1) return std::nullopt;
  // The names the system itself gives: COM1 to COM9 are also plain DOS
  // names, but only "\\.\COM<n>" reaches COM10 and above; the first four
  // go by their short name, as ever.
  const std::string name = "COM" + std::to_string(port);
  return PortAddress::Serial(port <= 4 ? name : "\\\\.\\" + name);
}

std::string CanonicalPath(const std::string& path) {
  if (path.empty() || !PathExists(path)) return {};
  // The full path names a device the same way whatever the form it was
  // given in: "COM4" and "\\.\COM4" are one.
  const std::wstring wide = WideFromUtf8(path);
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return {};
  full.resize(got);
  for (wchar_t& c : full) c = static_cast<wchar_t>(std::towupper(c));
  return Utf8FromWide(full);
}

bool PathExists(const std::string& path) {
  if (path.empty()) return false;
  const std::wstring wide = WideFromUtf8(path);
  if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // A device has no attributes: it is there when it opens, or when it is
  // refused because another has it.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  const DWORD code = GetLastError();
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

std::vector<std::pair<std::string, std::string>> EnvironmentWithPrefix(
    std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> found;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return found;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    const std::string entry = Utf8FromWide(e);
    // Variable names are not case-sensitive on Windows.
    if (entry.size() < prefix.size()) continue;
    bool match = true;
    for (size_t i = 0; i < prefix.size() && match; ++i)
      match = std::toupper(static_cast<unsigned char>(entry[i])) ==
              std::toupper(static_cast<unsigned char>(prefix[i]));
    if (!match) continue;
    const size_t eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    found.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  FreeEnvironmentStringsW(block);
  return found;
}

bool IsDevicePathArgument(const std::string& text) {
  return text.find_first_of("/\\") != std::string::npos;
}

std::string BareDeviceNamePath(const std::string& name) {
  // A device the system names without a COM number (a virtual port's
  // "CNCA0"): its name in the device namespace.
  return "\\\\.\\" + name;
}
