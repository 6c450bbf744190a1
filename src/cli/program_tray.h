// quorvel-flash program with several ports: a tray of units programmed at
// once, one job a port, each on its own thread with its own port claim,
// channel, programmer and console; the firmware file read and checked once
// before any port is touched.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "serial/port_names.h"

struct TraySettings {
  std::string firmware;
  // A unit a port, in the order given; each one's label is its prefix
  // without ": " ("COM5", or the path given).
  std::vector<PortArgument> units;
  int baud = 115200;
  int signalType = 0;
  int answer = 0;       // 1 --yes, -1 --no (one of them is required)
  std::string logPath;  // "" when no log can be written
  bool verify = false;
  bool json = false;
  bool force = false;  // --force: see Console::SetForce
  bool quiet = false;  // --quiet: see Console::SetQuiet
  // QUORVEL_TEST_BOOTLOADERS=1 (see DownloadJob)
  bool testBootloadersAllowed = false;
};

// Runs the tray; returns the exit status: 0 when every unit was programmed,
// 130 when a stop signal ended the run before that, else 1.
int RunTray(const TraySettings& settings);
