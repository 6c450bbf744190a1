// What the virtual target plays and how the program runs: the identity,
// the line, the faults and the records, and the command line that sets
// them (options.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "faults.h"
#include "target/device_table.h"

namespace vtarget {

struct Options {
  // The device played; ids and family as in the device table. Use
  // SelectDevice() to pick a row by name.
  std::string deviceName = "dsPIC33FJ256GP710";
  DeviceEntry device{"dsPIC33FJ256GP710", 0x00FF, 3, kFamilyDsPic33F,
                     FamilyKind::Pic};
  uint16_t productCode = 13500;
  uint16_t appVersion = 2400;   // thousandths
  uint16_t bootVersion = 2500;  // thousandths
  int versionFlag = 1;          // 1: the version reply's byte 7 is 0x00
  bool answerAddresses = true;  // false: no reply to 0x11
  uint32_t productCodeAddress = 0xC00;
  uint32_t appVersionAddress = 0xC02;
  uint32_t auxAddress = 0xBFE;
  uint32_t resetDelayMs = 1000;  // after the last preamble, before 0x0A
  bool noReset = false;          // never announce
  bool echo = false;             // single wire: host bytes come back
  // With echo: answers leave this long after the request has crossed, so
  // a host that discards its echo does not discard the answer with it.
  uint32_t echoTurnaroundMs = 20;
  // Bytes take 10 bits each at the host's rate, as on a real line, so no
  // answer comes before its request has crossed. Off (--instant), the
  // target answers at once.
  bool baudEmulation = true;
  uint32_t flashWriteMs = 2;  // per row write, with baud emulation only
  Faults faults;

  // Program (pty front end) only.
  std::string linkPath;   // --link: symlink to the slave
  std::string dumpPath;   // --dump: final memory as Intel HEX
  std::string tracePath;  // --trace: every byte each way, timestamped
  int exitAfterRestarts = 0;  // 0: run until a signal
  // --detach: return once the pseudo-terminal (and link) exist, printing
  // the pid of the process that serves it instead of the slave's path.
  bool detach = false;
  bool help = false;     // --help: print UsageText() and exit
  bool version = false;  // --version: print VersionText() and exit
};

// Picks the first device-table row with this name into options.device and
// options.deviceName; false (options unchanged) for an unknown name.
bool SelectDevice(Options& options, const std::string& name);

// Parses the program's command line (argv[0] is skipped) into `options`;
// options not given keep their values. False with a one-line reason in
// `error` on a usage error: an unknown option, a missing or bad value, a
// value out of range, an extra argument. Writes nothing to the console.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);
// The --help text.
std::string UsageText();
// The --version line, without its line end: "quorvel-vtarget 2.1".
std::string VersionText();

}  // namespace vtarget
