// The names of ports on Windows: the system's COM names, the environment's
// override, and device paths with backslashes.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "serial/port_names.h"

namespace {

class PortNamesWinTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearEnv(); }
  void TearDown() override { ClearEnv(); }
  // On Windows, _putenv_s with an empty value removes the variable, so this clears numbers 0 to 64
  // around each test.
  static void ClearEnv() {
    for (int n = 0; n <= 64; ++n)
      _putenv_s(("QUORVEL_COM" + std::to_string(n)).c_str(), "");
  }
};

TEST_F(PortNamesWinTest, NumbersAreTheSystemsComNames) {
  const struct {
    const char* argument;
    const char* device;
    int number;
  } cases[] = {
      {"4", "COM4", 4},           {"COM4", "COM4", 4},
      {"1", "COM1", 1},           {"5", "\\\\.\\COM5", 5},
      {"com5", "\\\\.\\COM5", 5}, {"15", "\\\\.\\COM15", 15},
      {"COM15", "\\\\.\\COM15", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const std::optional<PortArgument> port = ResolvePortArgument(c.argument);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(port->address.device, c.device);
    EXPECT_EQ(port->portNumber, c.number);
    EXPECT_EQ(port->label, "COM" + std::to_string(c.number));
  }
  EXPECT_EQ(PortDevicePath(4), "COM4");
  EXPECT_EQ(PortDevicePath(5), "\\\\.\\COM5");
  EXPECT_EQ(PortNumberForPath("\\\\.\\COM15"), 15);
}

TEST_F(PortNamesWinTest, TheEnvironmentNamesTheDeviceOfANumber) {
  // The C library's environment and the system's, as a variable set before
  // the start would be.
  _putenv_s("QUORVEL_COM5", "\\\\?\\unix\\dev\\pts\\7");
  // The variable's device replaces the system's COM5 name and maps back to 5.
  const std::optional<PortArgument> port = ResolvePortArgument("COM5");
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(port->address.device, "\\\\?\\unix\\dev\\pts\\7");
  EXPECT_EQ(port->portNumber, 5);
  EXPECT_EQ(PortNumberForPath("\\\\?\\unix\\dev\\pts\\7"), 5);
}

TEST_F(PortNamesWinTest, ABackslashPathIsADevicePathAsGiven) {
  const struct {
    const char* argument;
    const char* device;
    int number;
  } cases[] = {
      {"\\\\?\\unix\\dev\\pts\\3", "\\\\?\\unix\\dev\\pts\\3", 0},
      {"\\\\.\\COM5", "\\\\.\\COM5", 5},
      {"CNCA0", "\\\\.\\CNCA0", 0},       // a bare device name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const std::optional<PortArgument> port = ResolvePortArgument(c.argument);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(port->address.device, c.device);
    EXPECT_EQ(port->portNumber, c.number);
    EXPECT_EQ(port->label, c.argument);
  }
}

}  // namespace
