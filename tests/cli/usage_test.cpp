// quorvel-flash's command line as a whole: every usage error is one line on
// standard error naming the problem, exit 2, nothing done; help and the
// release number go to standard output, exit 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "temp_dir.h"
#include "version.h"

namespace {

// Ran keeps one finished run of the program: its exit status and the full text it wrote to
// standard output and to standard error.
struct Ran {
  int exit;
  std::string out, err;
};

// Flash runs the program built as QV_FLASH_EXE with args and the extra environment entries env,
// waits for it to end, and reads back both streams from the files "out" and "err" in dir. Every
// run uses the same two names, so the text is read before Flash returns.
Ran Flash(const TempDir& dir, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}) {
  // The program's path comes first, then the caller's arguments in their order.
  std::vector<std::string> argv = {QV_FLASH_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = dir.Path() + "/out", err = dir.Path() + "/err";
  // Standard input is /dev/null, which is not a terminal. The case that expects "standard input is
  // not a terminal" depends on this.
  const int exit = WaitExit(SpawnProcess(argv, env, "/dev/null", out, err));
  return {exit, ReadFile(out), ReadFile(err)};
}

// Each case gives arguments, the command that must prefix the message, a piece of text the message
// must contain, and, for some cases, environment entries.
TEST(FlashUsage, EveryUsageErrorIsOneLineAndExitTwo) {
  TempDir dir;
  // A firmware path that exists, for the cases that need a FIRMWARE or FILE argument.
  const std::string bin = dir.Bin("fw.bin", ":00000001FF\r\n");
  // The log path the loop gives every program and identify run. It must still be missing after
  // each case, which shows that a usage error writes nothing.
  const std::string log = dir.Path() + "/ProcssLog.log";
  const struct {
    std::vector<std::string> args;
    std::string command;  // the line's prefix after "quorvel-flash"
    std::string says;
    // Extra environment entries for the run. Only the last two cases set any: they add ports COM14
    // and COM15 through QUORVEL_COM variables, so more than one port is present.
    std::vector<std::string> env = {};
  } cases[] = {
      {{}, "", "no command given"},
      {{"flash", bin}, "", "unknown command 'flash'"},
      {{"--speed"}, "", "not expected: --speed"},
      {{"program"}, " program", "FIRMWARE is required"},
      {{"program", bin, bin}, " program", "not expected: " + bin},
      {{"program", bin, "--speed", "9600"}, " program", "--speed"},
      {{"program", bin, "--baud", "1234"}, " program",
       "--baud: unsupported baud rate '1234'"},
      {{"program", bin, "--baud", "fast"}, " program",
       "--baud: unsupported baud rate 'fast'"},
      {{"program", bin, "--baud"}, " program", "--baud needs a value"},
      {{"program", bin, "--interface", "2"}, " program", "--interface: 2 not in {0,1}"},
      {{"program", bin, "--yes", "--no"}, " program", "--yes excludes --no"},
      {{"program", bin, "--yes=no"}, " program", "--yes takes no value"},
      {{"program", bin, "--log", ""}, " program", "--log: must not be empty"},
      {{"program", bin, "--trace-rows", ""}, " program",
       "--trace-rows: must not be empty"},
      {{"program", bin, "--port", "COM99"}, " program", "no such port 'COM99'"},
      {{"program", bin, "--ports", ""}, " program",
       "--ports needs a comma-separated list of ports"},
      {{"program", bin, "--ports", "COM5,COM6"}, " program", "give --yes or --no"},
      // Standard input is /dev/null here: a script must answer the questions.
      {{"program", bin, "--port", "COM5"}, " program",
       "standard input is not a terminal, so the download's questions cannot "
       "be asked: give --yes or --no"},
      {{"program", bin, "--port", "COM5", "--verify"}, " program",
       "give --yes or --no"},
      // --port and --ports name the units in the order given.
      {{"program", bin, "--port", "/dev/ttyUSB0", "--ports", "COM6,COM5", "--yes"},
       " program", "'/dev/ttyUSB0' and 'COM5' are one port"},
      {{"program", bin, "--ports", "COM5,COM6", "--port", "/dev/ttyUSB0", "--no"},
       " program", "'COM5' and '/dev/ttyUSB0' are one port"},
      // Each port is named as typed, not as the label both resolve to.
      {{"program", bin, "--ports", "5,COM5", "--yes"},
       " program", "'5' and 'COM5' are one port"},
      {{"identify", "COM5"}, " identify", "not expected: COM5"},
      {{"identify", "--baud", "0"}, " identify", "--baud: unsupported baud rate '0'"},
      {{"identify", "--json=1"}, " identify", "--json takes no value"},
      {{"identify", "--port", "COM0"}, " identify", "no such port 'COM0'"},
      {{"info"}, " info", "FILE is required"},
      {{"info", bin, "--family", "avr"}, " info", "--family: avr not in {pic,s3f8}"},
      {{"info", bin, "--family"}, " info", "--family needs a value"},
      {{"info", bin, "--product-address", "zz"}, " info",
       "--product-address: takes an address such as 0xC00"},
      {{"info", bin, "--version-address", "-1"}, " info",
       "--version-address: takes an address such as 0xC00"},
      {{"info", bin, "--version-address", "0x80000000"}, " info",
       "--version-address: takes an address such as 0xC00"},
      {{"info", bin, "--speed"}, " info", "not expected: --speed"},
      {{"info", bin, bin}, " info", "not expected: " + bin},
      {{"convert", bin}, " convert", "OUT is required"},
      {{"convert", bin, dir.Path() + "/a", dir.Path() + "/b"}, " convert",
       "not expected: " + dir.Path() + "/b"},
      {{"convert", "", dir.Path() + "/a"}, " convert", "IN: must not be empty"},
      {{"ports", "all"}, " ports", "not expected: all"},
      // The short options, and the options a job's command gained.
      {{"program", bin, "-y", "-n"}, " program", "--yes excludes --no"},
      {{"program", bin, "-f", "-n"}, " program", "--no excludes --force"},
      {{"program", bin, "-b", "1234", "-y"}, " program",
       "--baud: unsupported baud rate '1234'"},
      {{"program", bin, "-p", "COM99", "-y"}, " program", "no such port 'COM99'"},
      {{"program", bin, "-p"}, " program", "--port needs a value"},
      {{"program", bin, "--quiet=1"}, " program", "--quiet takes no value"},
      {{"identify", "-p", "COM0"}, " identify", "no such port 'COM0'"},
      {{"identify", "-b", "7"}, " identify", "--baud: unsupported baud rate '7'"},
      {{"identify", "-y"}, " identify", "not expected: -y"},
      {{"ports", "--json=1"}, " ports", "--json takes no value"},
      // Without --port and with more than one port present (two named by
      // the environment, beside those of the machine): which is meant?
      {{"program", bin, "-y"}, " program",
       "serial ports are present (", {"QUORVEL_COM14=/dev/null",
                                      "QUORVEL_COM15=/dev/zero"}},
      {{"identify"}, " identify", "COM14 (/dev/null), COM15 (/dev/zero)): give --port",
       {"QUORVEL_COM14=/dev/null", "QUORVEL_COM15=/dev/zero"}},
  };
  // Each case runs the program once, on a copy of its arguments, so that the --log option can be
  // added without changing the table.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // A job's command gets a log of its own, which nothing may write.
    if (!args.empty() && (args[0] == "program" || args[0] == "identify") &&
        std::find(args.begin(), args.end(), "--log") == args.end())
      args.insert(args.begin() + 1, {"--log", log});
    // Every argument is shown quoted, so an empty argument such as "" still appears in a failing
    // case's trace.
    std::string shown;
    for (const auto& a : args) shown += " '" + a + "'";
    SCOPED_TRACE(shown);
    // Cases whose arguments NamesLinuxPortNumbering flags are skipped when FlashIsLaunched holds.
    if (FlashIsLaunched() && NamesLinuxPortNumbering(args)) continue;
    const Ran r = Flash(dir, args, c.env);
    // A usage error exits with 2 and prints nothing on standard output.
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    // Exactly one newline, and it is the last character, so the message is one whole line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    // rfind with position 0 only matches at the start. For example, the message must begin with
    // "quorvel-flash program: " for a program case, and with "quorvel-flash: " when no command was
    // recognised.
    EXPECT_EQ(r.err.rfind("quorvel-flash" + c.command + ": ", 0), 0u) << r.err;
    // The devices as the program was given them (flash_command.h).
    std::string says = c.says;
    // Device paths in the expected text are rewritten into the form PortForFlash gives them. For
    // example, "(/dev/null)" becomes "(" + PortForFlash("/dev/null") + ")". The replacement starts
    // after the opening parenthesis and covers only the device's characters. Only the first
    // occurrence of each device is rewritten.
    for (const std::string device : {"/dev/null", "/dev/zero"}) {
      const size_t at = says.find("(" + device + ")");
      if (at != std::string::npos)
        says.replace(at + 1, device.size(), PortForFlash(device));
    }
    // The expected text may appear anywhere in the message. It is a piece of the message, not the
    // whole of it.
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    // "; see --help\n" is 13 characters long, so every usage message ends with this pointer to the
    // help.
    EXPECT_EQ(r.err.substr(r.err.size() - 13), "; see --help\n") << r.err;
    // Neither the log nor the convert output "a" may exist after any case.
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/a"));
  }
}

// Help and the release number go to standard output and exit with 0, with nothing on standard
// error.
TEST(FlashUsage, HelpAndVersionGoToStandardOutput) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::string says;  // on standard output
  } cases[] = {
      // The tests' program carries the test bootloader images, and says so.
      {{"--version"}, "quorvel-flash " + std::string(kQuorvelVersion) +
                          " (test bootloader images)\n"},
      {{"--help"}, "Usage: quorvel-flash [OPTIONS] [SUBCOMMAND]"},
      {{"-h"}, "Usage: quorvel-flash [OPTIONS] [SUBCOMMAND]"},
      {{"help"}, "Usage: quorvel-flash [OPTIONS] [SUBCOMMAND]"},
      {{"program", "--help"}, "Usage: quorvel-flash program [OPTIONS] FIRMWARE"},
      {{"program", "x.bin", "--yes", "-h"}, "--trace-rows FILE"},
      {{"identify", "--help"}, "Usage: quorvel-flash identify [OPTIONS]"},
      {{"info", "-h"}, "Usage: quorvel-flash info [OPTIONS] FILE"},
      {{"convert", "--help"}, "Usage: quorvel-flash convert [OPTIONS] IN OUT"},
      {{"ports", "--help"}, "> names the device of port n.\n"},
  };
  for (const auto& c : cases) {
    // The trace names the first argument, and the second one when there is one.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Ran r = Flash(dir, c.args);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    // The release line is compared whole, including its newline. Every other case only needs its
    // text somewhere in the output.
    if (c.args[0] == "--version") {
      EXPECT_EQ(r.out, c.says);
    } else {
      // A leading "> " on the expected text is dropped before the search. For example, "> names
      // the device of port n.\n" is searched as "names the device of port n.\n".
      const std::string says =
          c.says.rfind("> ", 0) == 0 ? c.says.substr(2) : c.says;
      EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    }
  }
  // The overview names every command.
  const Ran r = Flash(dir, {"--help"});
  // Each command must appear at the start of a line indented by two spaces and followed by a
  // space. This is how the overview lists commands, so a command mentioned only inside a sentence
  // would not match.
  for (const char* command : {"program", "identify", "info", "convert", "ports"})
    EXPECT_NE(r.out.find("\n  " + std::string(command) + " "), std::string::npos)
        << command << "\n" << r.out;
}

// The help speaks of the system it runs on: its device names, where its
// log goes, and the keys and signals that stop a download.
TEST(FlashUsage, HelpNamesThisSystemsThings) {
  TempDir dir;
  // Each case lists texts for both systems. The texts of the system that is running must appear,
  // and the other system's texts must not.
  const bool windows = FlashIsLaunched();  // the Windows program under wine
  const struct {
    const char* command;
    std::vector<std::string> linux, windows;
  } cases[] = {
      {"program",
       {"(ttyUSB0 for /dev/ttyUSB0)", "~/.local/state/quorvel/",
        "(under /usr or /opt)", "a hang-up (SIGHUP: the terminal closed)"},
       {"(\\\\.\\COM15), or a port", "%LOCALAPPDATA%\\Quorvel\\",
        "Quorvel.installed", "A second Ctrl-C, or Ctrl-Break, aborts",
        "Closing the\nconsole window never aborts"}},
      {"identify", {"(ttyUSB0 for /dev/ttyUSB0)"}, {"(\\\\.\\COM15), or a port"}},
      {"ports",
       {"QUORVEL_COM<n>=/dev/... names the device of port n."},
       {"QUORVEL_COM<n>=\\\\.\\COM... names the device of port n."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Ran r = Flash(dir, {c.command, "--help"});
    ASSERT_EQ(r.exit, 0);
    // Every text of this system must appear in the command's help.
    for (const std::string& text : windows ? c.windows : c.linux)
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // None of the other system's texts may appear, so help meant for one system does not leak into
    // the other.
    for (const std::string& text : windows ? c.linux : c.windows)
      EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // Under Windows, no Unix device path, signal name or /usr path may appear anywhere in the
    // help.
    if (windows) {
      for (const char* other : {"/dev/", "SIGHUP", "SIGTERM", "/usr"})
        EXPECT_EQ(r.out.find(other), std::string::npos) << other << "\n" << r.out;
    }
  }
}

// The options parse as before: addresses in decimal, hex or octal, and the
// last of an option given twice.
TEST(FlashUsage, ValuesAsTheyWereTaken) {
  // 0xC00 is 3072 and 06002 in octal is 6*512+2 = 3074, the same as the decimal run's version
  // address. So both runs read the same two addresses, and their output must match.
  TempDir dir;
  // The versions at 0xC00.. of a file; info shows what it read there.
  const Ran hex = Flash(dir, {"info", QV_SOURCE_DIR "/examples/sample-pic.bin",
                              "--product-address", "0xC00",
                              "--version-address", "06002"});
  const Ran dec = Flash(dir, {"info", QV_SOURCE_DIR "/examples/sample-pic.bin",
                              "--product-address", "3072",
                              "--version-address", "3074"});
  // Equal exit statuses and equal output show that the hex, octal and decimal forms were read as
  // the same numbers.
  EXPECT_EQ(hex.exit, dec.exit);
  EXPECT_EQ(hex.out, dec.out);
  // The two runs could also match if both had failed the same way. "product code" in the output
  // shows that info actually read values at these addresses.
  EXPECT_NE(hex.out.find("product code"), std::string::npos) << hex.out;

  // "sam" is not in {pic,s3f8}, the values --family accepts according to the usage cases. The
  // output must show "family: pic", so only the last --family given is used.
  const Ran twice = Flash(dir, {"info", QV_SOURCE_DIR "/examples/sample-pic.bin",
                                "--family", "sam", "--family", "pic"});
  EXPECT_NE(twice.out.find("family: pic"), std::string::npos) << twice.out;
}

}  // namespace
