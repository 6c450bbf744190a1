#include "serial/port_names.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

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

// The path with symbolic links resolved (/dev/serial/by-id/... names the
// same device as /dev/ttyUSB0); "" when it does not exist.
std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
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
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, kEnvPrefix.size()) != kEnvPrefix) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const int n = ParsePortNumber(
        entry.substr(kEnvPrefix.size(), eq - kEnvPrefix.size()));
    if (n > 15 && extraCount < 64) extra[extraCount++] = n;
  }
  std::sort(extra, extra + extraCount);
  for (int i = 0; i < extraCount; ++i)
    candidates.push_back({extra[i], PortDevicePath(extra[i])});

  // An exact match first, then one through resolved links; the lowest port
  // number wins when two ports name the same device.
  for (const Candidate& c : candidates)
    if (c.path == devicePath) return c.port;
  const std::string wanted = Canonical(devicePath);
  if (wanted.empty()) return 0;
  for (const Candidate& c : candidates)
    if (!c.path.empty() && Canonical(c.path) == wanted) return c.port;
  return 0;
}

std::optional<PortArgument> ResolvePortArgument(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const bool comForm = strncasecmp(text.c_str(), "COM", 3) == 0;
  std::string path;
  if (text.find('/') != std::string::npos) {
    path = text;
  } else if (!comForm && std::isalpha(static_cast<unsigned char>(text[0]))) {
    // A device's name as the system lists it: a file of that name in the
    // current folder wins, as a path would.
    struct stat st {};
    path = stat(text.c_str(), &st) == 0 ? "./" + text : "/dev/" + text;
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
