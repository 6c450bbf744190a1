// The port of a command given without --port. The dialog starts on COM4
// (/dev/ttyS3 here), which on a machine with one USB adapter is the wrong
// port; a command line is run where the user sees what is attached, so it
// takes the only serial port present and says so, and otherwise asks which
// one is meant (as esptool and stm32flash users expect).
#pragma once

#include <string>
#include <vector>

#include "serial/port_list.h"

struct DefaultPortChoice {
  bool chosen = false;
  std::string devicePath;  // the port taken, when chosen
  // Chosen: the notice naming the port taken; else why none was taken,
  // for a usage error.
  std::string text;
};

// How a port of the list is named to the user: "COM5 (/dev/ttyUSB0)", or
// the device path for a port without a number.
inline std::string PresentPortName(const PresentPort& p) {
  if (p.portNumber <= 0) return p.devicePath;
  return "COM" + std::to_string(p.portNumber) + " (" + p.devicePath + ")";
}

// `present`: the serial ports present (ListPresentPorts).
inline DefaultPortChoice ChooseDefaultPort(
    const std::vector<PresentPort>& present) {
  DefaultPortChoice c;
  if (present.size() == 1) {
    c.chosen = true;
    c.devicePath = present[0].devicePath;
    c.text = "no --port given: using " + PresentPortName(present[0]) +
             ", the only serial port present";
    return c;
  }
  if (present.empty()) {
    c.text =
        "no --port given and no serial port is present: connect the "
        "adapter, or give --port (COM<n>, <n>, a device path or name)";
    return c;
  }
  std::string names;
  for (const PresentPort& p : present)
    names += (names.empty() ? "" : ", ") + PresentPortName(p);
  c.text = "no --port given and " + std::to_string(present.size()) +
           " serial ports are present (" + names + "): give --port";
  return c;
}
