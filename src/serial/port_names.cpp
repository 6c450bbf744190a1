#include "serial/port_names.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "serial/port_system.h"

namespace {

constexpr std::string_view kEnvPrefix = "QUORVEL_COM";
// Numbers above this are not taken as ports (keeps the parsing overflow-free).
constexpr int kMaxPortNumber = 9999;

// Reads a positive decimal port number (leading zeros allowed); 0 when the
// text is not one.
int ParsePortNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return (n >= 1 && n <= kMaxPortNumber) ? n : 0;
}

std::string EnvDevicePath(int port) {
  const std::string name = std::string(kEnvPrefix) + std::to_string(port);
  const char* value = std::getenv(name.c_str());
  return (value != nullptr) ? std::string(value) : std::string();
}

// Whether `text` starts with "COM", in any case.
bool HasComPrefix(const std::string& text) {
  if (text.size() < 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != "COM"[i])
      return false;
  }
  return true;
}

}  // namespace

std::string PortDevicePath(int port) {
  if (port < 1) return {};
  std::string fromEnv = EnvDevicePath(port);
  if (!fromEnv.empty()) return fromEnv;
  if (port <= 4) return "/dev/ttyS" + std::to_string(port - 1);
  if (port <= 9) return "/dev/ttyUSB" + std::to_string(port - 5);
  if (port <= 15) return "/dev/ttyACM" + std::to_string(port - 10);
  return {};
}

int PortNumberForPath(const std::string& devicePath) {
  if (devicePath.empty()) return 0;
  // Every port that has a device: the fixed ones (as overridden by the
  // environment) and those above 15 that only the environment names.
  struct Candidate {
    int port;
    std::string path;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(16);
  for (int n = 1; n <= 15; ++n) candidates.push_back({n, PortDevicePath(n)});
  int extra[64];
  int extraCount = 0;
  for (const auto& entry : EnvironmentWithPrefix(kEnvPrefix)) {
    const int n = ParsePortNumber(
        std::string_view(entry.first).substr(kEnvPrefix.size()));
    if (n > 15 && extraCount < 64) extra[extraCount++] = n;
  }
  std::sort(extra, extra + extraCount);
  for (int i = 0; i < extraCount; ++i)
    candidates.push_back({extra[i], PortDevicePath(extra[i])});

  // An exact match first, then one through resolved links; the lowest port
  // number wins when two ports name the same device.
  for (const Candidate& c : candidates)
    if (c.path == devicePath) return c.port;
  const std::string wanted = CanonicalPath(devicePath);
  if (wanted.empty()) return 0;
  for (const Candidate& c : candidates)
    if (!c.path.empty() && CanonicalPath(c.path) == wanted) return c.port;
  return 0;
}

std::optional<PortArgument> ResolvePortArgument(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const bool comForm = HasComPrefix(text);
  std::string path;
  if (text.find('/') != std::string::npos) {
    path = text;
  } else if (!comForm && std::isalpha(static_cast<unsigned char>(text[0]))) {
    // A device's name as the system lists it: a file of that name in the
    // current folder wins, as a path would.
    path = PathExists(text) ? "./" + text : "/dev/" + text;
  }
  if (!path.empty()) {
    PortArgument resolved;
    resolved.portNumber = PortNumberForPath(path);
    resolved.devicePath = std::move(path);
    resolved.label = text;
    return resolved;
  }
  std::string_view digits(text);
  if (digits.size() > 3 && comForm) digits.remove_prefix(3);
  const int n = ParsePortNumber(digits);
  if (n == 0) return std::nullopt;
  // A number without a device (above 15 and not named in the environment)
  // cannot be opened: refuse it here rather than fail later.
  std::string numbered = PortDevicePath(n);
  if (numbered.empty()) return std::nullopt;
  PortArgument resolved;
  resolved.portNumber = n;
  resolved.devicePath = std::move(numbered);
  resolved.label = "COM" + std::to_string(n);
  return resolved;
}
