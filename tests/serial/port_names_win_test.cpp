// Port numbers and port arguments on Windows: COM1 to COM4 by their short
// names, the others in the device namespace (the only form that reaches
// COM10 and above), QUORVEL_COM<n> before either, and device paths as given
// (wine's \\?\unix\dev\pts\N for a Linux pseudo-terminal).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "serial/port_names.h"

namespace {

class WindowsPortNames : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (int n = 0; n <= 64; ++n)
      _putenv_s(("QUORVEL_COM" + std::to_string(n)).c_str(), "");
  }
};

TEST_F(WindowsPortNames, NumbersNameTheSystemsDevices) {
  const struct {
    int port;
    const char* path;
  } cases[] = {{1, "COM1"},         {4, "COM4"},           {5, "\\\\.\\COM5"},
               {9, "\\\\.\\COM9"},  {10, "\\\\.\\COM10"},  {15, "\\\\.\\COM15"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(PortDevicePath(c.port), c.path);
    const auto resolved = ResolvePortArgument("COM" + std::to_string(c.port));
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->address.device, c.path);
    EXPECT_EQ(resolved->portNumber, c.port);
    EXPECT_EQ(resolved->label, "COM" + std::to_string(c.port));
  }
  EXPECT_EQ(PortDevicePath(0), "");
}

TEST_F(WindowsPortNames, OverrideComesFirst) {
  const std::string pty = "\\\\?\\unix\\dev\\pts\\7";
  ASSERT_EQ(_putenv_s("QUORVEL_COM4", pty.c_str()), 0);
  ASSERT_EQ(_putenv_s("QUORVEL_COM15", "\\\\.\\CNCA0"), 0);
  EXPECT_EQ(PortDevicePath(4), pty);
  EXPECT_EQ(PortDevicePath(15), "\\\\.\\CNCA0");
  EXPECT_EQ(PortDevicePath(5), "\\\\.\\COM5");  // not overridden
  EXPECT_EQ(PortNumberForPath(pty), 4);

  const auto byNumber = ResolvePortArgument("COM4");
  ASSERT_TRUE(byNumber.has_value());
  EXPECT_EQ(byNumber->address.device, pty);
  EXPECT_EQ(byNumber->portNumber, 4);

  // The device's own path names the same port, labelled as given.
  const auto byPath = ResolvePortArgument(pty);
  ASSERT_TRUE(byPath.has_value());
  EXPECT_EQ(byPath->address.device, pty);
  EXPECT_EQ(byPath->portNumber, 4);
  EXPECT_EQ(byPath->label, pty);
}

}  // namespace
