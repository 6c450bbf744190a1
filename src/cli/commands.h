// The subcommands of quorvel-flash. Each adds itself to the program's
// command line (one CLI::App, main.cpp) with its options, bound to settings
// of its own, and gives back what runs it once the whole line is parsed.
// A run returns the process exit status: 0 success, 1 failure, 2 usage
// error (130 interrupted, for program and identify).
#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
}

struct Subcommand {
  CLI::App* app;             // its part of the command line
  std::function<int()> run;  // called when it was the command given
};

Subcommand AddProgramCommand(CLI::App& app);   // program FIRMWARE [options]
Subcommand AddIdentifyCommand(CLI::App& app);  // identify [options]
Subcommand AddInfoCommand(CLI::App& app);      // info FILE [options]
Subcommand AddConvertCommand(CLI::App& app);   // convert IN OUT
Subcommand AddPortsCommand(CLI::App& app);     // ports

// The notice (one line, standard error) of program and info when the
// firmware file is plain Intel HEX, taken without descrambling.
inline std::string PlainHexNotice(const std::string& command,
                                  const std::string& file) {
  return "quorvel-flash " + command + ": " + file +
         " is plain Intel HEX: used as it stands, without descrambling.\n";
}
