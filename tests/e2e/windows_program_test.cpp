// What only the Windows program has to get right, run under wine
// (QUORVEL_TEST_FLASH, flash_command.h) beside the Linux build on the same
// input: files read whole whatever bytes they hold, the exact bytes of its
// output and its log, `convert` over an existing file, no console on the
// null device, and paths that are not ASCII. Skipped when the Linux build
// is the one under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "download/firmware_file.h"
#include "files.h"
#include "log_records.h"
#include "temp_dir.h"
#include "vtarget_process.h"

namespace {

struct Ran {
  int exit;
  std::string out, err;
};

// Runs `argv` as it is, in `dir`, the output's bytes left as written.
Ran RunAsIs(const TempDir& dir, const std::vector<std::string>& argv,
        const std::vector<std::string>& env = {},
        const std::string& in = "/dev/null") {
  const std::string out = dir.Path() + "/out", err = dir.Path() + "/err";
  const int exit = WaitExit(SpawnProcessAsIs(argv, env, in, out, err));
  return {exit, ReadFile(out), ReadFile(err)};
}

// The Windows program under wine, its device paths as wine names them.
Ran Windows(const TempDir& dir, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = FlashLauncher();
  for (const auto& a : args) argv.push_back(PortForFlash(a));
  std::vector<std::string> mapped;
  for (const auto& kv : env) {
    const size_t eq = kv.find('=');
    mapped.push_back(kv.substr(0, eq + 1) + PortForFlash(kv.substr(eq + 1)));
  }
  mapped.push_back(kUtf8Locale);
  return RunAsIs(dir, argv, mapped);
}

// The Linux build with the same arguments.
Ran Linux(const TempDir& dir, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {QV_FLASH_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunAsIs(dir, argv, env);
}

// `text` with every LF as CR LF: the Linux build's lines as Windows ends
// them.
std::string CrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FlashIsLaunched())
      GTEST_SKIP() << "the Windows program's own cases: set QUORVEL_TEST_FLASH";
  }
  TempDir dir_;
};

const std::string kPicHex = QV_SOURCE_DIR "/examples/sample-pic.hex";

// An update file whose scrambled bytes hold 0x1A (the end of a text file
// for the C library's text mode) and, after it, CR LF (which text mode
// reads as LF): the sample's HEX text with two data digits of one record
// chosen so that the key stream turns them into CR LF, the record's
// checksum made good again. "" when no record allows it.
std::string AwkwardBin(const TempDir& dir) {
  const std::string hex = ReadFile(kPicHex);
  std::vector<uint8_t> zeros(hex.size()), key(hex.size());
  ScrambleBytes(zeros.data(), key.data(), zeros.size());
  const auto digit = [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  };
  for (size_t at = hex.find(':'); at != std::string::npos;
       at = hex.find(':', at + 1)) {
    const size_t end = hex.find('\r', at);
    if (end == std::string::npos || hex.compare(at + 7, 2, "00") != 0) continue;
    // The data digits lie between the record's head and its checksum.
    for (size_t p = at + 9; p + 1 < end - 2; ++p) {
      const char c1 = static_cast<char>('\r' ^ key[p]);
      const char c2 = static_cast<char>('\n' ^ key[p + 1]);
      if (!digit(c1) || !digit(c2)) continue;
      std::string text = hex;
      text[p] = c1;
      text[p + 1] = c2;
      unsigned sum = 0;
      for (size_t q = at + 1; q < end - 2; q += 2)
        sum += static_cast<unsigned>(std::stoi(text.substr(q, 2), nullptr, 16));
      char checksum[3];
      std::snprintf(checksum, sizeof checksum, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
      text.replace(end - 2, 2, checksum);
      const std::string path = dir.Bin("awkward.bin", text);
      const std::string bytes = ReadFile(path);
      const size_t crlf = bytes.find("\r\n");
      if (crlf != std::string::npos && bytes.find('\x1a') < crlf) return path;
    }
  }
  return "";
}

// `info` and `convert` read a file whole, bytes 0x1A and CR LF included:
// the same output (as Windows ends its lines) and the same converted file
// as the Linux build.
TEST_F(WindowsProgram, FilesAreReadWholeWhateverBytesTheyHold) {
  const std::string bin = AwkwardBin(dir_);
  ASSERT_FALSE(bin.empty());
  for (const std::string& file :
       {bin, std::string(QV_SOURCE_DIR "/examples/sample-pic.bin"), kPicHex}) {
    SCOPED_TRACE(file);
    const Ran linux = Linux(dir_, {"info", file});
    ASSERT_EQ(linux.exit, 0) << linux.err;
    const Ran windows = Windows(dir_, {"info", file});
    EXPECT_EQ(windows.exit, 0) << windows.err;
    EXPECT_EQ(windows.out, CrLf(linux.out));
    EXPECT_EQ(windows.err, CrLf(linux.err));

    ASSERT_EQ(Linux(dir_, {"convert", file, dir_.Path() + "/linux.out"}).exit, 0);
    EXPECT_EQ(Windows(dir_, {"convert", file, dir_.Path() + "/windows.out"}).exit, 0);
    EXPECT_EQ(ReadFile(dir_.Path() + "/windows.out"),
              ReadFile(dir_.Path() + "/linux.out"));
  }
}

// `convert` replaces a file that is already there, as a whole.
TEST_F(WindowsProgram, ConvertReplacesAnExistingOutput) {
  const std::string bin = QV_SOURCE_DIR "/examples/sample-pic.bin";
  const std::string existing = dir_.Raw("fw.hex", std::string(40000, 'x'));
  const Ran r = Windows(dir_, {"convert", bin, existing});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(ReadFile(existing), ReadFile(kPicHex));
  // Onto itself: read whole before it is replaced.
  EXPECT_EQ(Windows(dir_, {"convert", existing, existing}).exit, 0);
  EXPECT_EQ(ReadFile(existing), ReadFile(bin));
}

// A download's standard output and log, byte for byte: each line of the
// output ends in one CR LF, and the log's records are the Linux build's
// (their CR LF kept, never doubled), the closing trace aside.
TEST_F(WindowsProgram, OutputAndLogBytesAreExact) {
  const std::string bin = QV_SOURCE_DIR "/examples/sample-pic.bin";
  Ran run[2];
  std::string log[2];
  for (int windows : {0, 1}) {
    VtargetProcess target;
    const std::string pty = target.Start(
        dir_.Path(), {"--reset-delay", "300", "--exit-after-restarts", "1"});
    ASSERT_FALSE(pty.empty());
    log[windows] = dir_.Path() + (windows ? "/windows.log" : "/linux.log");
    const std::vector<std::string> args = {"program", bin, "--port", "COM4",
                                           "--yes", "--log", log[windows]};
    const std::vector<std::string> env = {"QUORVEL_COM4=" + pty};
    run[windows] = windows ? Windows(dir_, args, env) : Linux(dir_, args, env);
    EXPECT_EQ(run[windows].exit, 0) << run[windows].err;
    EXPECT_EQ(target.Wait(), 0);
  }
  // A device ID request that went unanswered on a loaded machine is asked
  // again: such lines are not the program's to choose.
  const auto steady = [](std::string text, const std::string& retry) {
    for (size_t at = text.find(retry); at != std::string::npos;
         at = text.find(retry))
      text.erase(at, retry.size());
    return text;
  };
  const std::string retry = "[Message] : Device ID Receive Fail. Retry ...";
  EXPECT_EQ(steady(run[1].out, retry + "\r\n"),
            CrLf(steady(run[0].out, retry + "\n")));
  EXPECT_EQ(run[1].err, "");

  const std::string windowsLog = ReadFile(log[1]);
  EXPECT_EQ(windowsLog.find("\r\r"), std::string::npos);
  std::vector<std::string> texts[2] = {LogRecordTexts(ReadFile(log[0])),
                                       LogRecordTexts(windowsLog)};
  for (auto& t : texts) {
    std::erase(t, retry + "\r\n");
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().rfind("Unit Trace : ", 0), 0u) << t.back();
    t.pop_back();
  }
  EXPECT_EQ(texts[1], texts[0]);
}

// Standard input on the null device is no console: the questions cannot be
// asked there, as on a pipe.
TEST_F(WindowsProgram, NullDeviceOnStandardInputIsNoConsole) {
  VtargetProcess target;
  const std::string pty = target.Start(dir_.Path(), {"--reset-delay", "300"});
  ASSERT_FALSE(pty.empty());
  // cmd's "<NUL" gives the program the device NUL itself; cmd takes the
  // program by its Windows path (wine's drive Z: is the Linux root).
  std::vector<std::string> argv = FlashLauncher();
  std::string exe = "Z:" + argv.back();
  std::replace(exe.begin(), exe.end(), '/', '\\');
  argv.back() = exe;
  argv.insert(argv.end() - 1, {"cmd", "/c"});
  argv.insert(argv.end(), {"program", QV_SOURCE_DIR "/examples/sample-pic.bin",
                           "--port", PortForFlash(pty), "--log",
                           dir_.Path() + "/log", "<NUL"});
  const Ran r = RunAsIs(dir_, argv, {kUtf8Locale});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err,
            "quorvel-flash program: standard input is not a terminal, so the "
            "download's questions cannot be asked: give --yes or --no; see "
            "--help\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/log"));
}

// File and folder names beyond ASCII (UTF-8 on the command line): the
// firmware is read, the log written where it was asked for, and the names
// shown as given.
TEST_F(WindowsProgram, PathsBeyondAscii) {
  const std::string folder = dir_.Path() + "/Prüfstand Ø €";
  std::filesystem::create_directory(folder);
  const std::string bin = folder + "/Steuergerät ü.bin";
  std::filesystem::copy_file(QV_SOURCE_DIR "/examples/sample-pic.bin", bin);
  const Ran linux = Linux(dir_, {"info", bin});
  ASSERT_EQ(linux.exit, 0) << linux.err;
  const Ran info = Windows(dir_, {"info", bin});
  EXPECT_EQ(info.exit, 0) << info.err;
  EXPECT_EQ(info.out, CrLf(linux.out));

  EXPECT_EQ(Windows(dir_, {"convert", bin, folder + "/zurück.hex"}).exit, 0);
  EXPECT_EQ(ReadFile(folder + "/zurück.hex"), ReadFile(kPicHex));

  VtargetProcess target;
  const std::string pty = target.Start(
      dir_.Path(), {"--reset-delay", "300", "--exit-after-restarts", "1"});
  ASSERT_FALSE(pty.empty());
  const std::string log = folder + "/Protokoll ä.log";
  const Ran run = Windows(dir_, {"program", bin, "--port", "COM4", "--yes",
                                 "--log", log},
                          {"QUORVEL_COM4=" + pty});
  EXPECT_EQ(run.exit, 0) << run.err;
  const std::vector<std::string> texts = LogRecordTexts(ReadFile(log));
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Download File : " + bin + "   \r\n"),
            texts.end());
}

}  // namespace
