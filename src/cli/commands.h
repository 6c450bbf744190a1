// The subcommands of quorvel-flash. Each returns the process exit status:
// 0 success, 1 failure, 2 usage error (130 interrupted, for program).
#pragma once

#include <string>

int RunConvert(int argc, char** argv);  // convert IN OUT
int RunInfo(int argc, char** argv);     // info FILE [options]
int RunProgram(int argc, char** argv);  // program FIRMWARE [options]
int RunPorts(int argc, char** argv);    // ports
int RunIdentify(int argc, char** argv); // identify [options]

// The notice (one line, standard error) of program and info when the
// firmware file is plain Intel HEX, taken without descrambling.
inline std::string PlainHexNotice(const std::string& command,
                                  const std::string& file) {
  return "quorvel-flash " + command + ": " + file +
         " is plain Intel HEX: used as it stands, without descrambling.\n";
}
