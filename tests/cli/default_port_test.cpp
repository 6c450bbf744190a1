// The port of a command given without --port, chosen from a list of the
// ports present: the only one is taken and named; none or several are a
// usage error that says what was found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/default_port.h"

namespace {

PresentPort Port(const std::string& path, int number) {
  PresentPort p;
  p.devicePath = path;
  p.portNumber = number;
  p.description = "Serial port - " + path;
  return p;
}

TEST(DefaultPortTest, OnlyThePortPresentIsTakenAndNamed) {
  struct Case {
    const char* name;
    std::vector<PresentPort> present;
    bool chosen;
    std::string device;  // when chosen
    std::string text;
  };
  const std::vector<Case> cases = {
      {"none", {}, false, "",
       "no --port given and no serial port is present: connect the adapter, "
       "or give --port (COM<n>, <n>, a device path or name)"},
      {"one numbered", {Port("/dev/ttyUSB0", 5)}, true, "/dev/ttyUSB0",
       "no --port given: using COM5 (/dev/ttyUSB0), the only serial port "
       "present"},
      {"one without a number", {Port("/dev/ttyXRUSB0", 0)}, true,
       "/dev/ttyXRUSB0",
       "no --port given: using /dev/ttyXRUSB0, the only serial port present"},
      {"several", {Port("/dev/ttyS0", 1), Port("/dev/ttyUSB0", 5),
                   Port("/dev/ttyXRUSB0", 0)},
       false, "",
       "no --port given and 3 serial ports are present (COM1 (/dev/ttyS0), "
       "COM5 (/dev/ttyUSB0), /dev/ttyXRUSB0): give --port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DefaultPortChoice choice = ChooseDefaultPort(c.present);
    EXPECT_EQ(choice.chosen, c.chosen);
    EXPECT_EQ(choice.devicePath, c.device);
    EXPECT_EQ(choice.text, c.text);
  }
}

}  // namespace
