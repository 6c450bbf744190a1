// The subcommands of quorvel-flash. Each returns the process exit status:
// 0 success, 1 failure, 2 usage error (130 interrupted, for program).
#pragma once

int RunConvert(int argc, char** argv);  // convert IN OUT
int RunInfo(int argc, char** argv);     // info FILE [options]
int RunProgram(int argc, char** argv);  // program FIRMWARE [options]
int RunPorts(int argc, char** argv);    // ports
int RunIdentify(int argc, char** argv); // identify [options]
