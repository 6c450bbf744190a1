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

// Whether `text` starts with `prefix` (upper case), in any case.
bool HasPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  }
  return true;
}

bool HasComPrefix(const std::string& text) { return HasPrefix(text, "COM"); }

constexpr std::string_view kNetworkScheme = "RFC2217://";

// Reads the "host:port" after the scheme of a network port: a host name or
// IPv4 address, or an IPv6 address in brackets, then a TCP port 1..65535.
// Nothing when a part is missing or more follows (a path, a second colon).
std::optional<PortAddress> ParseNetworkPort(std::string_view rest) {
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
  } else {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    rest.remove_prefix(colon);
  }
  rest.remove_prefix(1);  // the colon
  if (host.empty() || rest.empty() || rest.size() > 5) return std::nullopt;
  for (char c : host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' ||
        c == '@' || c == '[' || c == ']')
      return std::nullopt;
  }
  int tcpPort = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    tcpPort = tcpPort * 10 + (c - '0');
  }
  if (tcpPort < 1 || tcpPort > 65535) return std::nullopt;
  PortAddress a;
  a.kind = PortAddress::Kind::Network;
  a.host = std::string(host);
  a.tcpPort = tcpPort;
  return a;
}

}  // namespace

std::optional<PortAddress> NumberedPort(int port) {
  if (port < 1) return std::nullopt;
  std::string fromEnv = EnvDevicePath(port);
  if (!fromEnv.empty()) return PortAddress::Serial(std::move(fromEnv));
  return FixedNumberedPort(port);
}

std::string NoPortForNumberText(int port) {
  return "COM" + std::to_string(port) +
         " has no device on this system (set QUORVEL_COM" +
         std::to_string(port) + " to its device path).";
}

std::string PortDevicePath(int port) {
  const std::optional<PortAddress> numbered = NumberedPort(port);
  return numbered ? numbered->device : std::string();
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
  if (HasPrefix(text, kNetworkScheme)) {
    std::optional<PortAddress> network =
        ParseNetworkPort(std::string_view(text).substr(kNetworkScheme.size()));
    if (!network) return std::nullopt;
    PortArgument resolved;
    resolved.address = std::move(*network);
    resolved.label = text;
    return resolved;
  }
  const bool comForm = HasComPrefix(text);
  std::string path;
  if (IsDevicePathArgument(text)) {
    path = text;
  } else if (!comForm && std::isalpha(static_cast<unsigned char>(text[0]))) {
    // A device's name as the system lists it.
    path = BareDeviceNamePath(text);
  }
  if (!path.empty()) {
    PortArgument resolved;
    resolved.portNumber = PortNumberForPath(path);
    resolved.address = PortAddress::Serial(std::move(path));
    resolved.label = text;
    return resolved;
  }
  std::string_view digits(text);
  if (digits.size() > 3 && comForm) digits.remove_prefix(3);
  const int n = ParsePortNumber(digits);
  if (n == 0) return std::nullopt;
  // A number without a device (above 15 and not named in the environment)
  // cannot be opened: refuse it here rather than fail later.
  std::optional<PortAddress> numbered = NumberedPort(n);
  if (!numbered) return std::nullopt;
  PortArgument resolved;
  resolved.portNumber = n;
  resolved.address = std::move(*numbered);
  resolved.label = "COM" + std::to_string(n);
  return resolved;
}
