// What the subcommands' command lines share (CLI11): the one form of a
// usage error, and the checks of the values several subcommands take.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "serial/port_names.h"

// A usage error found once the command line is parsed (two options that do
// not go together, a port that names no device): one line on standard
// error, "quorvel-flash COMMAND: WHY; see --help". Returns 2, the exit
// status of a usage error.
int UsageError(const std::string& command, const std::string& why);

// The same line for an error of the parser itself, worded from the error's
// type and the option it concerns; `command` is the subcommand being parsed
// ("" before one was named), `app` its parser. Returns 2.
int ParseErrorLine(const std::string& command, const CLI::App& app,
                   const CLI::ParseError& error);

// A baud rate the dialog offers (1200 to 115200), in decimal.
CLI::Validator BaudRate();

// -b/--baud RATE (default 115200) and --interface 0|1 (default 0), as program
// and identify take them.
void AddLineOptions(CLI::App& command, int& baud, int& signalType);

// A value that is not empty (a path, a file name).
CLI::Validator NotEmpty();

// The operator's consent to write the test bootloader images of a build
// that carries them: QUORVEL_TEST_BOOTLOADERS=1. Read by the front end and
// handed to the job, which reads no environment.
bool TestBootloadersConsented();

// The hint after a bootloader update refused for test images: how to try
// them against the virtual target, and how to build with real images.
std::string TestBootloadersHint(const std::string& command);

// " (test bootloader images)" in a build that carries them, else "": put
// after the release number wherever a program names it.
std::string BootImagesRemark();

// The port of a command that runs one job: `given` as --port took it, or
// "" without --port, when the only serial port present is taken (and named
// on standard error). False when there is none to take, or `given` names
// no port: the usage error has been reported (exit status 2).
bool ResolveJobPort(const std::string& command, const std::string& given,
                    PortArgument& port);

// The hint after a port that cannot be opened for a reason other than
// another program holding it: how ports are named and listed.
std::string MissingPortHint();

// Why the port test failed, for the command line: the channel's reason, or
// that `devicePath` cannot be opened when it gave none.
std::string PortOpenFailText(const std::string& devicePath,
                             const std::string& reason);
