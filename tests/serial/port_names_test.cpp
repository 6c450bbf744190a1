/*
 * Checks how port numbers, device paths and typed port arguments map to each other. The mapping
 * combines a fixed table for numbers 1 to 15 with QUORVEL_COM<n> variables that replace or extend
 * it with a device or an rfc2217 network address. ResolvePortArgument turns a typed number, path,
 * bare name or URL into an address with a number and a label. The fixture clears the variables
 * around each test because the mapping is read from the process-wide environment.
 */
#include "serial/port_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Every test starts with no QUORVEL_COM<n> set.
class PortNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearEnv(); }
  void TearDown() override { ClearEnv(); }
  // 0 to 64 covers each number set here, the highest being 42.
  static void ClearEnv() {
    for (int n = 0; n <= 64; ++n)
      unsetenv(("QUORVEL_COM" + std::to_string(n)).c_str());
  }
};

// Worked: 1-4 give ttyS0-3, 5-9 give ttyUSB0-4 and 10-15 give ttyACM0-5, so 9 is ttyUSB4. 16, 0
// and negatives give an empty path, and the reverse lookup gives 0 for paths past the table or an
// empty one.
TEST_F(PortNamesTest, FixedMapping) {
  const struct {
    int port;
    const char* path;
  } cases[] = {{1, "/dev/ttyS0"},    {4, "/dev/ttyS3"},    {5, "/dev/ttyUSB0"},
               {9, "/dev/ttyUSB4"},  {10, "/dev/ttyACM0"}, {15, "/dev/ttyACM5"},
               {16, ""},             {0, ""},              {-3, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(PortDevicePath(c.port), c.path);
    // An empty path maps back to 0, not to the case's number, so only named paths are checked in
    // both directions.
    if (*c.path != '\0') {
      EXPECT_EQ(PortNumberForPath(c.path), c.port);
    }
  }
  EXPECT_EQ(PortNumberForPath("/dev/ttyS4"), 0);
  EXPECT_EQ(PortNumberForPath("/dev/ttyUSB5"), 0);
  EXPECT_EQ(PortNumberForPath("/dev/ttyACM6"), 0);
  EXPECT_EQ(PortNumberForPath(""), 0);
}

// A variable replaces the fixed device of its number in both directions and leaves other numbers
// alone. It can also name numbers past the table. An unmapped 43 gives no port, and a message
// telling the user to set QUORVEL_COM43.
TEST_F(PortNamesTest, EnvironmentNamesADeviceAndReplacesTheFixedOne) {
  setenv("QUORVEL_COM5", "/dev/pts/7", 1);
  setenv("QUORVEL_COM42", "/dev/ttyV42", 1);
  EXPECT_EQ(PortDevicePath(5), "/dev/pts/7");
  EXPECT_EQ(PortNumberForPath("/dev/pts/7"), 5);
  EXPECT_EQ(PortNumberForPath("/dev/ttyUSB0"), 0);  // no longer COM5
  EXPECT_EQ(PortNumberForPath("/dev/ttyUSB1"), 6);  // the others stay
  EXPECT_EQ(PortDevicePath(42), "/dev/ttyV42");
  EXPECT_EQ(PortNumberForPath("/dev/ttyV42"), 42);
  EXPECT_EQ(PortDevicePath(43), "");
  EXPECT_FALSE(NumberedPort(43).has_value());
  EXPECT_NE(NoPortForNumberText(43).find("set QUORVEL_COM43 to"), std::string::npos);
}

// The scheme matches in any case, and Name gives it back in lower case with an IPv6 host in
// brackets. A URL without a TCP port gives no port for its number.
TEST_F(PortNamesTest, EnvironmentNamesANetworkPort) {
  setenv("QUORVEL_COM3", "rfc2217://bench-pi:4000", 1);
  setenv("QUORVEL_COM7", "RFC2217://[fe80::1]:2217", 1);
  setenv("QUORVEL_COM8", "rfc2217://bench-pi", 1);  // no TCP port
  const std::optional<PortAddress> three = NumberedPort(3);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->kind, PortAddress::Kind::Network);
  EXPECT_EQ(three->host, "bench-pi");
  EXPECT_EQ(three->tcpPort, 4000);
  const std::optional<PortAddress> seven = NumberedPort(7);
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->Name(), "rfc2217://[fe80::1]:2217");
  EXPECT_FALSE(NumberedPort(8).has_value());
  // Named by its number, it keeps the number and its COM label.
  const std::optional<PortArgument> arg = ResolvePortArgument("COM3");
  ASSERT_TRUE(arg.has_value());
  EXPECT_EQ(arg->address, *three);
  EXPECT_EQ(arg->portNumber, 3);
  EXPECT_EQ(arg->label, "COM3");
}

TEST_F(PortNamesTest, LinkToAMappedDeviceFindsItsPort) {
  char dir[] = "/tmp/qv_portnames_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string dev = std::string(dir) + "/ttyV0";
  const std::string link = std::string(dir) + "/by-id-adapter";
  ASSERT_EQ(close(creat(dev.c_str(), 0600)), 0);
  ASSERT_EQ(symlink(dev.c_str(), link.c_str()), 0);
  setenv("QUORVEL_COM3", dev.c_str(), 1);
  // The link is resolved before the lookup, so a by-id style name finds the number of the device
  // it points to.
  EXPECT_EQ(PortNumberForPath(link), 3);
  unlink(link.c_str());
  unlink(dev.c_str());
  rmdir(dir);
}

TEST_F(PortNamesTest, PortArgumentsResolveToADevice) {
  setenv("QUORVEL_COM20", "/dev/pts/3", 1);
  // A bare name that is a file of the current folder is that file.
  char dir[] = "/tmp/qv_portargs_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string here = std::string(dir) + "/qv-port-here";
  ASSERT_EQ(close(creat(here.c_str(), 0600)), 0);
  // getcwd with a null buffer allocates the string, which is freed at the end. The folder is
  // restored because chdir changes it for the whole process.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir), 0);
  constexpr auto S = PortAddress::Kind::SerialDevice;
  constexpr auto N = PortAddress::Kind::Network;
  const struct {
    const char* text;
    bool ok;
    int port;
    const char* where;  // the device, or the network port's URL
    const char* label;  // a number is named COM<n>, a path or name as given
    // Failing cases are not checked for kind, so the default only fills the field.
    PortAddress::Kind kind = PortAddress::Kind::SerialDevice;
  } cases[] = {
      {"COM5", true, 5, "/dev/ttyUSB0", "COM5", S},
      {"com12", true, 12, "/dev/ttyACM2", "COM12", S},
      {"4", true, 4, "/dev/ttyS3", "COM4", S},
      {"015", true, 15, "/dev/ttyACM5", "COM15", S},
      {"COM20", true, 20, "/dev/pts/3", "COM20", S},
      {"/dev/ttyUSB1", true, 6, "/dev/ttyUSB1", "/dev/ttyUSB1", S},
      {"/dev/pts/3", true, 20, "/dev/pts/3", "/dev/pts/3", S},
      {"/dev/serial/by-id/qv-none", true, 0, "/dev/serial/by-id/qv-none",
       "/dev/serial/by-id/qv-none", S},
      {"ttyUSB1", true, 6, "/dev/ttyUSB1", "ttyUSB1", S},  // a device's bare name
      {"rfcomm0", true, 0, "/dev/rfcomm0", "rfcomm0", S},
      {"qv-port-here", true, 0, "./qv-port-here", "qv-port-here", S},
      {"rfc2217://bench-pi:4000", true, 0, "rfc2217://bench-pi:4000",
       "rfc2217://bench-pi:4000", N},
      {"RFC2217://10.0.0.7:65535", true, 0, "rfc2217://10.0.0.7:65535",
       "RFC2217://10.0.0.7:65535", N},
      {"rfc2217://[fe80::1]:2217", true, 0, "rfc2217://[fe80::1]:2217",
       "rfc2217://[fe80::1]:2217", N},
      {"COM16", false, 0, "", ""},  // no device behind it
      {"COM0", false, 0, "", ""},
      {"0", false, 0, "", ""},
      {"COM", false, 0, "", ""},
      {"COMx", false, 0, "", ""},
      {"COMport", false, 0, "", ""},
      {"5a", false, 0, "", ""},
      {"-5", false, 0, "", ""},
      {"99999999999", false, 0, "", ""},
      {"", false, 0, "", ""},
      // Network ports without a host or a valid TCP port, or with more.
      {"rfc2217://", false, 0, "", ""},
      {"rfc2217://bench-pi", false, 0, "", ""},
      {"rfc2217://bench-pi:", false, 0, "", ""},
      {"rfc2217://:4000", false, 0, "", ""},
      {"rfc2217://bench-pi:0", false, 0, "", ""},
      {"rfc2217://bench-pi:65536", false, 0, "", ""},
      {"rfc2217://bench-pi:40a0", false, 0, "", ""},
      {"rfc2217://bench-pi:4000/", false, 0, "", ""},
      {"rfc2217://user@bench-pi:4000", false, 0, "", ""},
      {"rfc2217://fe80::1:2217", false, 0, "", ""},  // IPv6 without brackets
      {"rfc2217://[fe80::1]", false, 0, "", ""},
      {"rfc2217://[fe80::1:2217", false, 0, "", ""},
      {"rfc2217://[]:2217", false, 0, "", ""},
  };
  // Expected rules: COM in any case, a bare number and leading zeros all resolve, labelled COMn. A
  // path keeps its own label and takes its mapped number, or 0. A bare name is the current
  // folder's file when one exists, else /dev/<name>. A network label keeps the typed case while
  // Name lowers the scheme. The TCP port must be 1 to 65535, a host is required, IPv6 needs
  // brackets, and no user or path is allowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<PortArgument> port = ResolvePortArgument(c.text);
    EXPECT_EQ(port.has_value(), c.ok);
    // The other fields are compared only when both sides agree that the argument resolves.
    if (port && c.ok) {
      EXPECT_EQ(port->portNumber, c.port);
      EXPECT_EQ(port->address.kind, c.kind);
      EXPECT_EQ(port->address.Name(), c.where);
      EXPECT_EQ(port->label, c.label);
    }
  }
  const std::optional<PortArgument> v6 =
      ResolvePortArgument("rfc2217://[fe80::1]:2217");
  ASSERT_TRUE(v6.has_value());
  // The host is kept without its brackets, and a network address has no device.
  EXPECT_EQ(v6->address.host, "fe80::1");
  EXPECT_EQ(v6->address.tcpPort, 2217);
  EXPECT_EQ(v6->address.device, "");
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
  unlink(here.c_str());
  rmdir(dir);
}

}  // namespace
