// `quorvel-flash program` end to end: the program over a real
// pseudo-terminal against the virtual target program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/download_job.h"
#include "files.h"
#include "hex_text.h"
#include "log_records.h"
#include "child_process.h"
#include "vtarget_process.h"
#include "temp_dir.h"

namespace {

// The lines of the console's output, each with its line end ("\n").
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// A status text as the console shows it: its "\r\n" as "\n" (the log keeps
// the "\r\n").
std::string Lf(std::string text) {
  for (size_t at = text.find("\r\n"); at != std::string::npos;
       at = text.find("\r\n", at))
    text.erase(at, 1);
  return text;
}
std::vector<std::string> Lf(std::vector<std::string> texts) {
  for (std::string& t : texts) t = Lf(t);
  return texts;
}

// The file's SHA-256 as sha256sum computes it, independently of the
// program's own digest.
std::string Sha256Sum(const std::string& path) {
  const std::string command = "sha256sum '" + path + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char digest[65] = {};
  const size_t got = std::fread(digest, 1, 64, pipe);
  pclose(pipe);
  return got == 64 ? std::string(digest) : "";
}

// Starts `argv` with stdin, stdout and stderr on the given files and the
// extra environment variables; returns the pid.
// Waits (at most `seconds`) until `path` contains `text`.
bool WaitForText(const std::string& path, const std::string& text,
                 int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class CliTest : public ::testing::Test {
 protected:
  CliTest() { log_ = dir_.Path() + "/ProcssLog.log"; }
  ~CliTest() override { target_.Stop(); }

  // Starts the virtual target; returns its pseudo-terminal.
  std::string StartTarget(const std::vector<std::string>& args) {
    const std::string pty = target_.Start(dir_.Path(), args);
    EXPECT_FALSE(pty.empty());
    return pty;
  }

  // A table case's virtual target, "" when the case has none.
  std::string TableTarget(std::vector<std::string> args) {
    if (args.empty()) return "";
    args.insert(args.end(), {"--reset-delay", "300"});
    return StartTarget(args);
  }

  // A table case's arguments, with the sample files found in the tree.
  static std::vector<std::string> TableArgs(std::vector<std::string> args) {
    for (std::string& a : args)
      if (a.rfind("examples/", 0) == 0) a = std::string(QV_SOURCE_DIR "/") + a;
    return args;
  }

  // Standard input is not a terminal: the questions are answered --no
  // unless the test answers them itself.
  pid_t StartFlash(std::vector<std::string> args, const std::string& pty) {
    if (std::find(args.begin(), args.end(), "--yes") == args.end() &&
        std::find(args.begin(), args.end(), "--no") == args.end()) {
      args.push_back("--no");
    }
    args.insert(args.begin(), {QV_FLASH_EXE, "program"});
    args.insert(args.end(), {"--log", log_});
    // The target is COM4; other serial ports may be present.
    if (std::find(args.begin(), args.end(), "--port") == args.end())
      args.insert(args.end(), {"--port", "COM4"});
    return SpawnProcess(args, {"QUORVEL_COM4=" + pty}, "/dev/null", Out(), Err());
  }

  int Flash(std::vector<std::string> args, const std::string& pty = "") {
    return WaitExit(StartFlash(std::move(args), pty));
  }

  std::string Out() const { return dir_.Path() + "/out"; }
  std::string Err() const { return dir_.Path() + "/err"; }

  // The texts of the log's records, checking the record format.
  std::vector<std::string> LogTexts() const {
    return LogRecordTexts(ReadFile(log_));
  }

  TempDir dir_;
  std::string log_;
  VtargetProcess target_;
};

TEST_F(CliTest, PlainDownload) {
  const std::string pty =
      StartTarget({"--reset-delay", "300", "--exit-after-restarts", "1"});
  const std::string file = QV_SOURCE_DIR "/examples/sample-pic.bin";
  EXPECT_EQ(Flash({file}, pty), 0);

  const std::vector<std::string> status = {
      "[Message] : Waiting for Hardware Reset..\r\n",
      "[Message] : Reset Data Receive...\r\n",
      "[Message] : Start Command Checked. Start Command Send. \r\n",
      "[Message] : Found target device...\r\n",
      "[Message] : Found MicroProcessor (ID:0x00ff, PI:0x03)\r\n",
      "[Message] : Target Version Info (P Code:13500, App Ver:2.4, Boot "
      "Ver:2.5)\r\n",
      "[Message] : File Info Read From Hex File (P Code:13500, APP Version : "
      "2.5, Version Flag : 1)  \r\n",
      "[Message] : Application Firmware Download \r\n",
      "[Message] : Reading HexFile \r\n",
      "[Message] : Reading Target Data..\r\n",
      "[Message] : Start Firmware upgrade...\r\n",
      "[Message] : Successfully Done !!\r\n"};
  // The virtual target answers the device ID within the host's 50 ms on a
  // quiet machine; on a loaded one a request may go unanswered and be
  // repeated, as the handshake provides. The handshake's own tests cover
  // the retries; here they are set aside.
  const auto withoutRetries = [](std::vector<std::string> lines) {
    std::erase(lines, "[Message] : Device ID Receive Fail. Retry ...\n");
    return lines;
  };
  // On a pipe the lines end in LF; the log keeps the status texts' CR LF
  // (below).
  EXPECT_EQ(ReadFile(Out()).find('\r'), std::string::npos);
  EXPECT_EQ(withoutRetries(Lines(ReadFile(Out()))), Lf(status));
  EXPECT_EQ(ReadFile(Err()), "");  // no terminal: no progress bar

  // The file's digest, the unit's identity and the closing trace tie the
  // records to the file and the unit.
  const std::string sha256 = Sha256Sum(file);
  ASSERT_EQ(sha256.size(), 64u);
  std::vector<std::string> expected = {
      "Firmware Download Process Start!!  \r\n",
      "Download Info. Port : 4, BaudRate : 115200, SignalType : 0  \r\n",
      "Download File : " + file + "   \r\n",
      "Firmware File SHA-256 : " + sha256 + " \r\n"};
  expected.insert(expected.end(), status.begin(), status.begin() + 6);
  expected.insert(expected.end(),
                  {"Target Identity : dsPIC33FJ256GP710 (Device ID 0x00ff, "
                   "Process ID 3), P Code:13500, App Ver:2.4, Boot Ver:2.5 "
                   "\r\n",
                   status[6], "Target Version Info Read Success  \r\n",
                   "Version Check : Target Boot Version : 0x9c4, Registered "
                   "Boot Version : 0x9c4  \r\n",
                   status[7], status[8], "Hex File Parse Success \r\n",
                   status[9], "Flash Read Success. Flash Program Start! \r\n",
                   status[10], status[11], "Flash Program Success! \r\n",
                   "Unit Trace : dsPIC33FJ256GP710 (Device ID 0x00ff), P "
                   "Code:13500, Before: App Ver:2.4 Boot Ver:2.5, After: Boot "
                   "Ver:2.5 (read) App Ver:2.5 (written), File SHA-256 : " +
                       sha256 + ", programmed \r\n"});
  EXPECT_EQ(withoutRetries(LogTexts()), expected);

  // The target restarted once and exited; its summary names the rows.
  EXPECT_EQ(target_.Wait(), 0);
  EXPECT_NE(target_.Summary().find("restarts 1"), std::string::npos);
}

// Without a terminal to ask on, a run that does not say how the questions
// are answered is a usage error before the port is touched; --no answers
// them No.
TEST_F(CliTest, QuestionWithoutTerminalNeedsAnAnswerGiven) {
  const std::string pty = StartTarget({"--reset-delay", "300", "--product", "13600"});
  EXPECT_EQ(WaitExit(SpawnProcess(
                {QV_FLASH_EXE, "program",
                 QV_SOURCE_DIR "/examples/sample-pic.bin", "--log", log_,
                 "--port", "COM4"},
                {"QUORVEL_COM4=" + pty}, "/dev/null", Out(), Err())),
            2);
  EXPECT_EQ(ReadFile(Err()),
            "quorvel-flash program: standard input is not a terminal, so the "
            "download's questions cannot be asked: give --yes or --no; see "
            "--help\n");
  EXPECT_EQ(ReadFile(Out()), "");
  EXPECT_FALSE(std::filesystem::exists(log_));
  {
    // The port was not touched.
    target_.Stop();
    const std::string summary = target_.Summary();
    EXPECT_NE(summary.find("bytes received 0,"), std::string::npos) << summary;
    EXPECT_NE(summary.find("preambles 0,"), std::string::npos) << summary;
  }

  const std::string again =
      StartTarget({"--reset-delay", "300", "--product", "13600"});
  EXPECT_EQ(Flash({QV_SOURCE_DIR "/examples/sample-pic.bin", "--no"}, again), 1);
  const auto out = Lines(ReadFile(Out()));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(),
            "[Message] : Product Code Mismatch. Download Process Stop! \n");
  const std::string err = ReadFile(Err());
  EXPECT_EQ(err.rfind("[Product Code] Product code error. \n", 0), 0u) << err;
  EXPECT_NE(err.find("Equipment product code : 13600 \n  Firmware product "
                     "code : 13500"),
            std::string::npos);
  EXPECT_NE(err.find("[Yes/No] No (--no)\n"), std::string::npos);
  // Nothing was written: the target waits in its bootloader, says the log's
  // last record (after the closing trace), and standard error.
  const auto logs = LogTexts();
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[logs.size() - 3],
            "[Message] : Product Code Mismatch. Download Process Stop! \r\n");
  EXPECT_EQ(logs[logs.size() - 2].rfind("Unit Trace : ", 0), 0u);
  EXPECT_NE(logs[logs.size() - 2].find("App: not programmed, "),
            std::string::npos);
  EXPECT_EQ(logs.back(), kTargetWaitingNote);
  EXPECT_NE(err.find("quorvel-flash program: Target waits in its bootloader: "
                     "download again, or switch it off and on to run its "
                     "application.\n"),
            std::string::npos)
      << err;
}

// The bytes the host sent, from the virtual target's trace: blocks
// "<ms> host->target <n>: <hex bytes>", continued on lines of bytes only;
// notes "<ms> # ...".
std::string HostBytes(const std::string& trace) {
  std::string bytes;
  std::istringstream in(trace);
  std::string line;
  bool host = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first)) continue;
    if (first.find('.') != std::string::npos) {  // a time: a new block
      std::string dir, count;
      fields >> dir >> count;
      host = dir == "host->target";
    } else if (host) {
      bytes.push_back(static_cast<char>(std::stoi(first, nullptr, 16)));
    }
    if (!host) continue;
    std::string hex;
    while (fields >> hex) {
      bytes.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    }
  }
  return bytes;
}

// The program in the ways a shell may start it and end it: with standard
// streams closed or a pipe that its reader leaves, and stopped by the
// terminal's signals. Each row checks the exit status, what was said on
// standard error, the log's last records and that the wire carried nothing
// but the protocol.
TEST_F(CliTest, StreamsAndSignals) {
  SKIP_WHEN_FLASH_LAUNCHED("closed streams, broken pipes and POSIX signals");
  enum class Stdio { Files, InAndOutClosed, OutClosed, PipeLeftAfterALine };
  const std::string stopLine = "[Error] : Download stopped by the operator! \r\n";
  // The wait the first notice names is the rows left at the line's rate.
  const std::string passStopStart = "the bootloader is being finished (about ";
  const std::string passStop =
      "), then the job stops. A second Ctrl-C aborts now, at the risk of "
      "equipment that does not start.\n";
  const struct {
    const char* name;
    std::vector<std::string> target;  // the virtual target's options
    std::vector<std::string> flash;   // extra options of the program
    Stdio stdio;
    const char* signalAt;  // status text after which the signals go
    std::vector<int> signals;
    int exit;
    std::vector<std::string> err;      // texts standard error holds
    std::vector<std::string> logTail;  // the log's last records
    // Texts the target's summary holds at the end (rows written, boot
    // version, restarts).
    std::vector<std::string> summary = {};
    int noticeRecords = -1;  // log records of stop notices, when counted
  } cases[] = {
      {"stdin and stdout closed", {"--exit-after-restarts", "1"}, {},
       Stdio::InAndOutClosed, nullptr, {}, 0, {},
       {"Flash Program Success! \r\n"}},
      {"stdout closed", {"--exit-after-restarts", "1"}, {}, Stdio::OutClosed,
       nullptr, {}, 0, {}, {"Flash Program Success! \r\n"}},
      {"stdout a pipe left after a line", {"--exit-after-restarts", "1"}, {},
       Stdio::PipeLeftAfterALine, nullptr, {}, 0, {},
       {"[Message] : Successfully Done !!\r\n", "Flash Program Success! \r\n"}},
      {"SIGHUP", {"--no-reset"}, {}, Stdio::Files, "Waiting for Hardware Reset",
       {SIGHUP}, 130,
       {"quorvel-flash program: hang-up (SIGHUP): the job stops at the next "
        "safe point. A second Ctrl-C aborts at once.\n"},
       {stopLine}},
      {"SIGTERM", {"--no-reset"}, {}, Stdio::Files, "Waiting for Hardware Reset",
       {SIGTERM}, 130,
       {"quorvel-flash program: terminated (SIGTERM): the job stops at the "
        "next safe point. A second Ctrl-C aborts at once.\n"},
       {stopLine}},
      {"SIGINT", {"--no-reset"}, {}, Stdio::Files, "Waiting for Hardware Reset",
       {SIGINT}, 130,
       {"quorvel-flash program: interrupted (Ctrl-C): the job stops at the "
        "next safe point. A second Ctrl-C aborts at once.\n"},
       {stopLine}},
      // In the bootloader pass each row takes 250 ms to write: the pass
      // lasts far longer than a loaded machine takes to answer a signal.
      {"two SIGINTs in the bootloader pass",
       {"--boot-version", "2000", "--baud-emulation", "--write-time", "250"}, {"--baud", "19200"},
       Stdio::Files, "Start Firmware upgrade", {SIGINT, SIGINT}, 130,
       {"quorvel-flash program: interrupted (Ctrl-C): " + passStopStart, passStop,
        "quorvel-flash program: interrupted (Ctrl-C): aborting now; the "
        "bootloader is left incomplete and the equipment may not start.\n"},
       {stopLine, "Flash Program Fail! \r\n", kBootloaderIncompleteNote},
       {"boot version 2000\n", "restarts 0\n"}, 2},
      // Closing a terminal hangs the job up twice, the shell's own after the
      // kernel's: the bootloader is finished all the same, and the job
      // stops before the application.
      {"SIGHUP once in the bootloader pass",
       {"--boot-version", "2000", "--baud-emulation", "--write-time", "250"}, {"--baud", "57600"},
       Stdio::Files, "Start Firmware upgrade", {SIGHUP}, 130,
       {"quorvel-flash program: hang-up (SIGHUP): " + passStopStart, passStop},
       {stopLine, kBootloaderUpdatedNote},
       {"boot version 2500\n", "restarts 1\n"}, 1},
      {"SIGHUP twice in the bootloader pass",
       {"--boot-version", "2000", "--baud-emulation", "--write-time", "250"}, {"--baud", "57600"},
       Stdio::Files, "Start Firmware upgrade", {SIGHUP, SIGHUP}, 130,
       {"quorvel-flash program: hang-up (SIGHUP): " + passStopStart, passStop},
       {stopLine, kBootloaderUpdatedNote},
       {"boot version 2500\n", "restarts 1\n"}, 1},
      {"SIGHUP three times in the bootloader pass",
       {"--boot-version", "2000", "--baud-emulation", "--write-time", "250"}, {"--baud", "57600"},
       Stdio::Files, "Start Firmware upgrade", {SIGHUP, SIGHUP, SIGHUP}, 130,
       {"quorvel-flash program: hang-up (SIGHUP): " + passStopStart, passStop},
       {stopLine, kBootloaderUpdatedNote},
       {"boot version 2500\n", "restarts 1\n"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    const std::string trace = dir_.Path() + "/wire.trace";
    std::vector<std::string> targetArgs = {"--reset-delay", "300", "--trace",
                                           trace};
    targetArgs.insert(targetArgs.end(), c.target.begin(), c.target.end());
    const std::string pty = StartTarget(targetArgs);
    std::vector<std::string> argv = {QV_FLASH_EXE, "program",
                                     QV_SOURCE_DIR "/examples/sample-pic.bin",
                                     "--port", pty, "--log", log_, "--no"};
    argv.insert(argv.end(), c.flash.begin(), c.flash.end());

    int pipeFds[2] = {-1, -1};
    if (c.stdio == Stdio::PipeLeftAfterALine) {
      ASSERT_EQ(pipe(pipeFds), 0);
    }
    const pid_t pid = SpawnProcess(argv, {}, "/dev/null", Out(), Err(), [&] {
      switch (c.stdio) {
        case Stdio::Files:
          break;
        case Stdio::InAndOutClosed:
          close(0);
          close(1);
          break;
        case Stdio::OutClosed:
          close(1);
          break;
        case Stdio::PipeLeftAfterALine:
          dup2(pipeFds[1], 1);
          close(pipeFds[0]);
          close(pipeFds[1]);
          break;
      }
    });
    if (c.stdio == Stdio::PipeLeftAfterALine) {
      close(pipeFds[1]);
      std::string first;
      char ch;
      while (read(pipeFds[0], &ch, 1) == 1 && ch != '\n') first.push_back(ch);
      EXPECT_EQ(first, "[Message] : Waiting for Hardware Reset..");
      close(pipeFds[0]);  // as `| head -1` does
    }
    for (size_t i = 0; i < c.signals.size(); ++i) {
      if (i == 0) {
        ASSERT_TRUE(WaitForText(log_, c.signalAt, 30));
      } else if (i - 1 < c.err.size()) {
        // The next signal goes once the previous one has been answered.
        ASSERT_TRUE(WaitForText(Err(), c.err[i - 1], 10)) << ReadFile(Err());
      } else {
        // A signal that is not answered: the next one a moment later, as a
        // shell passes its own on after the kernel's.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      kill(pid, c.signals[i]);
    }
    EXPECT_EQ(WaitExit(pid), c.exit);
    const std::string err = ReadFile(Err());
    for (const std::string& text : c.err) {
      EXPECT_NE(err.find(text), std::string::npos) << err;
    }
    auto logs = LogTexts();
    // The job's closing trace (the JSON table checks its text) is set
    // aside: the records around it are this row's.
    const auto closing =
        std::find_if(logs.begin(), logs.end(), [](const std::string& t) {
          return t.rfind("Unit Trace : ", 0) == 0;
        });
    ASSERT_NE(closing, logs.end());
    logs.erase(closing);
    ASSERT_GE(logs.size(), c.logTail.size());
    EXPECT_EQ(std::vector<std::string>(logs.end() - c.logTail.size(),
                                       logs.end()),
              c.logTail);
    if (!c.signals.empty()) {
      // Stopped, the port was closed: it opens again at once.
      const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      EXPECT_GE(fd, 0);
      if (fd >= 0) close(fd);
    }
    if (c.noticeRecords >= 0) {
      // Every notice on standard error is also a record of the log.
      int records = 0;
      for (const std::string& l : logs) {
        if (l.rfind("quorvel-flash program: ", 0) == 0) {
          ++records;
          EXPECT_NE(err.find(l.substr(0, l.size() - 2) + "\n"),
                    std::string::npos)
              << l;
        }
      }
      EXPECT_EQ(records, c.noticeRecords);
    }
    target_.Stop();
    const std::string summary = target_.Summary();
    for (const std::string& text : c.summary) {
      EXPECT_NE(summary.find(text), std::string::npos) << summary;
    }
    const std::string sent = HostBytes(ReadFile(trace));
    EXPECT_FALSE(sent.empty());
    for (const char* text : {"Message", "Firmware", "Error"}) {
      EXPECT_EQ(sent.find(text), std::string::npos) << text;
    }
  }
}

// Two of the firmware, --log and --trace-rows naming one file (by the same
// path, a link, or a path not yet there) are refused before anything is
// opened: the files keep their contents and the port sees no byte.
TEST_F(CliTest, FilesNamedTwiceAreRefused) {
  const std::string pty = StartTarget({"--reset-delay", "300"});
  const std::string firmware = dir_.Path() + "/fw.bin";
  const std::string firmwareBytes =
      ReadFile(QV_SOURCE_DIR "/examples/sample-pic.bin");
  const std::string oldLog = dir_.Raw("old.log", "history\r\n");
  const std::string symlinked = dir_.Path() + "/fw-link.bin";
  const std::string hardLinked = dir_.Path() + "/fw-hard.bin";
  const std::string fresh = dir_.Path() + "/fresh.txt";
  const std::string sub = dir_.Path() + "/sub";
  std::filesystem::create_directory(sub);
  const struct {
    const char* name;
    std::string firmware, log, trace;
    std::string says;  // "" when not refused
  } cases[] = {
      {"trace over the firmware", firmware, "", firmware,
       "the firmware file and --trace-rows"},
      {"log into the firmware", firmware, firmware, "",
       "the firmware file and --log"},
      {"trace over the log", firmware, oldLog, oldLog, "--log and --trace-rows"},
      {"trace over a symbolic link to the firmware", firmware, "", symlinked,
       "the firmware file and --trace-rows"},
      {"log into a hard link of the firmware", firmware, hardLinked, "",
       "the firmware file and --log"},
      {"log and trace at one new path", firmware, fresh, sub + "/../fresh.txt",
       "--log and --trace-rows"},
      {"a missing firmware and a trace of its name", fresh, "", fresh,
       "the firmware file and --trace-rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(firmware);
    std::filesystem::remove(symlinked);
    std::filesystem::remove(hardLinked);
    std::filesystem::remove(fresh);
    std::ofstream(firmware, std::ios::binary) << firmwareBytes;
    std::filesystem::create_symlink(firmware, symlinked);
    std::filesystem::create_hard_link(firmware, hardLinked);
    std::ofstream(oldLog, std::ios::binary) << "history\r\n";

    std::vector<std::string> argv = {QV_FLASH_EXE, "program", c.firmware,
                                     "--port", pty, "--no"};
    if (!c.log.empty()) argv.insert(argv.end(), {"--log", c.log});
    if (!c.trace.empty()) argv.insert(argv.end(), {"--trace-rows", c.trace});
    EXPECT_EQ(WaitExit(SpawnProcess(argv, {}, "/dev/null", Out(), Err())), 2);
    const std::string err = ReadFile(Err());
    EXPECT_EQ(err.rfind("quorvel-flash program: " + c.says +
                            " name the same file (",
                        0),
              0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(ReadFile(Out()), "");
    EXPECT_EQ(ReadFile(firmware), firmwareBytes);
    EXPECT_EQ(ReadFile(oldLog), "history\r\n");
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
  target_.Stop();
  const std::string summary = target_.Summary();
  EXPECT_NE(summary.find("bytes received 0,"), std::string::npos) << summary;
}

// Failures that the status lines leave unexplained get a line a person can
// act on, on standard error.
TEST_F(CliTest, FailuresSayWhatToDo) {
  const std::string folder = dir_.Path() + "/firmware-folder";
  std::filesystem::create_directory(folder);
  const struct {
    const char* name;
    std::vector<std::string> target;
    std::string firmware;
    std::string statusLine;  // the status display's last line
    std::string says;        // on standard error
  } cases[] = {
      {"firmware that cannot be opened", {}, folder,
       "[Error] : Bin File Open Fail - Convert\r\n",
       "quorvel-flash program: cannot open the firmware file '" + folder +
           "' for reading: Is a directory\n"},
      {"no bootloader answers", {"--no-reset"},
       QV_SOURCE_DIR "/examples/sample-pic.bin",
       "[Error] : Found not target device !!\r\n",
       "[Error] Found not target device !!\nhint: no bootloader answered "
       "within 10 s. Check that the equipment is powered and the cable "
       "connected, the interface type (--interface 0: Tx/Rx/Gnd, built-in "
       "USB; 1: signal/Vcc/Gnd) and the rate (--baud). The bootloader "
       "answers only after the preamble has reset the running equipment: it "
       "must be running its application when the job starts.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--reset-delay", "300"};
    args.insert(args.end(), c.target.begin(), c.target.end());
    const std::string pty = StartTarget(args);
    EXPECT_EQ(Flash({c.firmware}, pty), 1);
    const std::string out = ReadFile(Out());
    EXPECT_NE(out.find(Lf(c.statusLine)), std::string::npos) << out;
    EXPECT_NE(ReadFile(Err()).find(c.says), std::string::npos)
        << ReadFile(Err());
    target_.Stop();
  }
}

// What a terminal shows of a run: the program's standard input and error
// on a new terminal `columns` wide (standard output goes to a file). Each
// time one more "[Yes/No] " prompt shows, the next of `answers` is typed.
struct TerminalRun {
  int exit = -1;
  std::string screen;
};
TerminalRun RunOnTerminal(const std::vector<std::string>& argv,
                          const std::string& out, int columns,
                          const std::vector<std::string>& answers) {
  TerminalRun run;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  const std::string slave = ptsname(master);
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = static_cast<unsigned short>(columns);
  ioctl(master, TIOCSWINSZ, &ws);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int s = open(slave.c_str(), O_RDWR);  // the controlling terminal
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (s < 0 || o < 0) _exit(126);
    dup2(s, 0);
    dup2(o, 1);
    dup2(s, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  size_t typed = 0;
  int status = 0;
  bool ended = false;
  // A program that never ends is killed and the run reported with what
  // the terminal showed, rather than left to the test's own time-out.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (int idle = 0; idle < 2;) {
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      run.screen += "\n[the program did not end within 90 s; typed " +
                    std::to_string(typed) + " answers]\n";
      kill(pid, SIGKILL);
      break;
    }
    pollfd pfd{master, POLLIN, 0};
    char buf[4096];
    if (poll(&pfd, 1, 50) > 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) run.screen.append(buf, static_cast<size_t>(n));
      if (n <= 0) ++idle;  // EIO: the program has gone
    } else if (ended) {
      ++idle;
    }
    size_t prompts = 0;
    for (size_t at = run.screen.find("[Yes/No] "); at != std::string::npos;
         at = run.screen.find("[Yes/No] ", at + 1)) {
      ++prompts;
    }
    if (prompts > typed && typed < answers.size()) {
      const std::string line = answers[typed++] + "\n";
      if (write(master, line.data(), line.size()) < 0) break;
    }
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
  }
  if (!ended) waitpid(pid, &status, 0);
  close(master);
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// On a terminal: a question asks again after an answer that is neither yes
// nor no, three times at most, then takes No; the progress bar keeps to one
// line of a narrow terminal.
TEST_F(CliTest, OnANarrowTerminal) {
  SKIP_WHEN_FLASH_LAUNCHED("a pseudo-terminal as the console");
  const struct {
    const char* name;
    std::vector<std::string> answers;
    int exit;
    int reasks;
    bool understood;
  } cases[] = {
      {"yes after an odd answer", {"maybe", "YES"}, 0, 1, true},
      {"no after an odd answer", {"eh", "n"}, 1, 1, true},
      {"no understood answer", {"maybe", "sure", "ok", "dunno", "yes"}, 1, 3,
       false},
  };
  constexpr int kColumns = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pty = StartTarget(
        {"--reset-delay", "300", "--product", "13600", "--exit-after-restarts",
         "1"});
    const TerminalRun run = RunOnTerminal(
        {QV_FLASH_EXE, "program", QV_SOURCE_DIR "/examples/sample-pic.bin",
         "--port", pty, "--log", log_},
        Out(), kColumns, c.answers);
    EXPECT_EQ(run.exit, c.exit) << run.screen;
    size_t reasks = 0;
    for (size_t at = run.screen.find("Please answer yes or no. [Yes/No] ");
         at != std::string::npos;
         at = run.screen.find("Please answer yes or no.", at + 1)) {
      ++reasks;
    }
    EXPECT_EQ(reasks, static_cast<size_t>(c.reasks)) << run.screen;
    EXPECT_EQ(run.screen.find("No answer understood: No.") == std::string::npos,
              c.understood)
        << run.screen;
    // Every drawing of the bar ("\r\033[K" then the bar, up to the next
    // line start) leaves the terminal's last column free.
    int bars = 0;
    for (size_t at = run.screen.find("\r\033[K["); at != std::string::npos;
         at = run.screen.find("\r\033[K[", at + 1)) {
      const size_t from = at + 4;
      const size_t to = run.screen.find_first_of("\r\n", from);
      const std::string drawn = run.screen.substr(from, to - from);
      if (drawn.empty() || drawn.back() != '%') continue;  // not the bar
      ++bars;
      EXPECT_LT(drawn.size(), static_cast<size_t>(kColumns)) << drawn;
    }
    EXPECT_GT(bars, 0) << run.screen;
    target_.Stop();
  }
}

// A damaged firmware file is refused before the preamble: not one byte
// reaches the equipment, which keeps running its application.
TEST_F(CliTest, DamagedFileIsRefusedBeforeTheWire) {
  const std::string good = HexRecord(0, 0, {0x00, 0x0C, 0x04, 0x00}) +
                           HexRecord(0, 0x1800, {0xBC, 0x34, 0, 0}) +
                           HexRecord(1, 0, {});
  std::string badSum = good;
  badSum[good.find('\n') + 12] ^= 1;  // a data digit of line 2
  const struct {
    const char* name;
    std::string text;
    int line;
  } cases[] = {
      {"bad checksum", badSum, 2},
      {"no end record", good.substr(0, good.rfind(':')), 3},
      {"LF-only text", "not\nfirmware\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pty = StartTarget({"--reset-delay", "300"});
    EXPECT_EQ(Flash({dir_.Bin("bad.bin", c.text)}, pty), 1);
    const auto out = Lines(ReadFile(Out()));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rfind("[Error] : Hex File Damaged - Line " +
                               std::to_string(c.line) + " : ",
                           0),
              0u)
        << out[0];
    EXPECT_EQ(out[1], "[Message] : File Loading Fail. Download Process Stop! \n");
    EXPECT_EQ(ReadFile(Err()).rfind("[Error] File Loading Fail \nDownload "
                                    "Process Stop!\n", 0),
              0u)
        << ReadFile(Err());
    target_.Stop();
    const std::string summary = target_.Summary();
    EXPECT_NE(summary.find("bytes received 0,"), std::string::npos) << summary;
    EXPECT_NE(summary.find("preambles 0,"), std::string::npos) << summary;
  }
}

TEST_F(CliTest, RefusalsBeforeTheJob) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, errStart;
  };
  const std::vector<Case> cases = {
      // Only the reason, not the dialog's "Channel already open!" and
      // "Port Open Fail" (the log keeps that), then how ports are named.
      {{"x.bin", "--port", "/dev/qv-no-such-port"}, 1, "",
       "quorvel-flash program: /dev/qv-no-such-port: No such file or "
       "directory - no such serial port is present.\nhint: 'quorvel-flash "
       "ports' lists the serial ports"},
      // A network port whose host has no address (.invalid never has
      // one), and one that nothing serves.
      {{"x.bin", "--port", "rfc2217://bench-pi.invalid:4000"}, 1, "",
       "quorvel-flash program: rfc2217://bench-pi.invalid:4000: host "
       "'bench-pi.invalid' not found ("},
      {{"x.bin", "--port", "rfc2217://127.0.0.1:1"}, 1, "",
       "quorvel-flash program: rfc2217://127.0.0.1:1: connection refused - "
       "nothing serves TCP port 1 on 127.0.0.1 (is ser2net running there, "
       "with this port in its configuration?).\n"},
      {{""}, 1, "", "[Firmware Update Utility Ver2.1] Error opening HEX file "
                    "for input!\n"},
      // Usage errors: one line each (tests/cli has them all).
      {{}, 2, "", "quorvel-flash program: FIRMWARE is required; see --help\n"},
      {{"x.bin", "--baud", "1234"}, 2, "",
       "quorvel-flash program: --baud: unsupported baud rate '1234' (1200 2400 "
       "4800 9600 19200 38400 57600 115200); see --help\n"},
      {{"x.bin", "--yes", "--no"}, 2, "",
       "quorvel-flash program: --yes excludes --no; see --help\n"},
      {{"x.bin", "--port", "rfc2217://bench-pi"}, 2, "",
       "quorvel-flash program: no such port 'rfc2217://bench-pi' "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errStart);
    std::filesystem::remove(log_);
    EXPECT_EQ(Flash(c.args), c.exit);
    EXPECT_EQ(ReadFile(Out()), c.out);
    if (FlashIsLaunched() && &c == &cases[0]) {
      // The device as the launched program names it, and the system's own
      // words for its absence.
      const std::string err = ReadFile(Err());
      EXPECT_EQ(err.rfind("quorvel-flash program: " +
                              PortForFlash("/dev/qv-no-such-port") + ": ", 0),
                0u) << err;
      EXPECT_NE(err.find(" - no such serial port is present.\nhint: "
                         "'quorvel-flash ports' lists the serial ports"),
                std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(ReadFile(Err()).rfind(c.errStart, 0), 0u) << ReadFile(Err());
  }
  // Only the port failure got as far as the log.
  Flash(cases[0].args);
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                            "Firmware Download Process Start!!  \r\n",
                            "Port Open Fail  \r\n"}));
}

// The terminal's settings as a shell leaves them: canonical input with
// echo, output post-processing, 9600 baud.
termios CookedSettings(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  t.c_lflag |= ICANON | ECHO | ISIG;
  t.c_oflag |= OPOST | ONLCR;
  t.c_iflag |= ICRNL;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  return t;
}

// The line settings of `device` ("" when they cannot be read), as text
// that a failed comparison shows.
std::string LineSettings(const std::string& device) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  const bool ok = fd >= 0 && tcgetattr(fd, &t) == 0;
  if (fd >= 0) close(fd);
  if (!ok) return "";
  std::ostringstream s;
  s << std::hex << "iflag " << t.c_iflag << " oflag " << t.c_oflag
    << " cflag " << t.c_cflag << " lflag " << t.c_lflag << " speed "
    << cfgetospeed(&t) << " cc";
  for (int i = 0; i < NCCS; ++i) s << ' ' << int(t.c_cc[i]);
  return s.str();
}

TEST_F(CliTest, UnwritableLogIsAUsageErrorBeforeThePortIsTouched) {
  const std::string pty = StartTarget({"--reset-delay", "300"});
  const std::string file = dir_.Raw("plain", "x");
  const struct {
    std::string log, why;
  } cases[] = {
      {file + "/ProcssLog.log", "Not a directory"},
      {dir_.Path() + "/gone/ProcssLog.log", "No such file or directory"},
      {dir_.Path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    const pid_t pid = SpawnProcess({QV_FLASH_EXE, "program",
                             QV_SOURCE_DIR "/examples/sample-pic.bin",
                             "--port", pty, "--log", c.log, "--no"},
                            {}, "/dev/null", Out(), Err());
    EXPECT_EQ(WaitExit(pid), 2);
    const std::string head =
        "quorvel-flash program: cannot write the process log '" + c.log + "': ";
    if (FlashIsLaunched()) {
      // Another system says why in its own words.
      const std::string err = ReadFile(Err());
      EXPECT_EQ(err.rfind(head, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(ReadFile(Err()), head + c.why + "\n");
    }
    EXPECT_EQ(ReadFile(Out()), "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/gone"));
  target_.Stop();
  const std::string summary = target_.Summary();
  EXPECT_NE(summary.find("preambles 0,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("bytes received 0,"), std::string::npos) << summary;
}

// Installed where its folder cannot be written, the program logs to the
// user's state folder, and says so when that cannot be written either. A
// copy of the program stands for the installed one; a folder in the place
// of ProcssLog.log makes its folder unusable for the log, also for root.
TEST_F(CliTest, LogOfAnInstalledProgram) {
  SKIP_WHEN_FLASH_LAUNCHED("a copy of the Linux program, XDG_STATE_HOME");
  const std::string bin = dir_.Path() + "/bin";
  std::filesystem::create_directories(bin + "/ProcssLog.log");
  const std::string exe = bin + "/quorvel-flash";
  std::filesystem::copy_file(QV_FLASH_EXE, exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  const std::string file = dir_.Raw("plain", "x");
  const std::string state = dir_.Path() + "/state";
  const struct {
    std::string stateHome, log, err;
  } cases[] = {
      {state, state + "/quorvel/ProcssLog.log", ""},
      {file + "/state", "",
       "quorvel-flash program: no process log can be written (tried " + bin +
           "/ProcssLog.log, " + file +
           "/state/quorvel/ProcssLog.log); this job is not logged\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stateHome);
    const pid_t pid =
        SpawnProcess({exe, "program", "x.bin", "--port", "/dev/qv-no-such-port", "--no"},
              {"XDG_STATE_HOME=" + c.stateHome, "HOME=" + dir_.Path()},
              "/dev/null", Out(), Err());
    EXPECT_EQ(WaitExit(pid), 1);
    const std::string err = ReadFile(Err());
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(err.find("quorvel-flash program: /dev/qv-no-such-port: "),
              c.err.size())
        << err;
    if (!c.log.empty()) {
      EXPECT_NE(ReadFile(c.log).find(" >> Port Open Fail  \r\n "),
                std::string::npos);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(bin + "/ProcssLog.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/.local"));
}

TEST_F(CliTest, SecondInstanceIsRefusedAtOnceWhileTheFirstHoldsThePort) {
  SKIP_WHEN_FLASH_LAUNCHED("the first instance is ended by SIGINT");
  const std::string pty = StartTarget({"--no-reset"});
  const std::string file = QV_SOURCE_DIR "/examples/sample-pic.bin";
  const pid_t first = StartFlash({file}, pty);
  ASSERT_TRUE(WaitForText(Out(), "Waiting for Hardware Reset", 10));

  const std::string out2 = dir_.Path() + "/out2", err2 = dir_.Path() + "/err2";
  const pid_t second =
      SpawnProcess({QV_FLASH_EXE, "program", file, "--port", pty, "--log", log_, "--no"},
            {}, "/dev/null", out2, err2);
  EXPECT_EQ(WaitExit(second), 1);
  EXPECT_EQ(ReadFile(out2), "");
  EXPECT_EQ(ReadFile(err2),
            "quorvel-flash program: " + pty +
                ": the port is in use by another program (quorvel-flash, "
                "pid " + std::to_string(first) + ").\n");

  kill(first, SIGINT);
  EXPECT_EQ(WaitExit(first), 130);
  // Ended, the first lets the next one have the port.
  const pid_t third =
      SpawnProcess({QV_FLASH_EXE, "program", file, "--port", pty, "--log", log_, "--no"},
            {}, "/dev/null", out2, err2);
  ASSERT_TRUE(WaitForText(out2, "Waiting for Hardware Reset", 10));
  kill(third, SIGINT);
  EXPECT_EQ(WaitExit(third), 130);
}

TEST_F(CliTest, TerminalSettingsAsFoundAfterTheJob) {
  SKIP_WHEN_FLASH_LAUNCHED("termios settings of the port");
  const std::string pty =
      StartTarget({"--reset-delay", "300"});
  const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const termios cooked = CookedSettings(fd);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &cooked), 0);
  close(fd);
  const std::string before = LineSettings(pty);
  ASSERT_NE(before, "");

  EXPECT_EQ(Flash({QV_SOURCE_DIR "/examples/sample-pic.bin"}, pty), 0);
  EXPECT_EQ(LineSettings(pty), before);
}

// ---- verify after writing ---------------------------------------------------

// Each row downloads twice into a fresh virtual target: without --verify
// (which a fault that leaves a row wrong passes, acknowledged as it was)
// and with it, which must catch the fault at its first differing unit,
// say so, show the error box and leave the target in its bootloader.
struct VerifyCase {
  const char* name;
  std::vector<std::string> target;  // the virtual target's options
  const char* firmware;             // under examples/
  int exitWithout;                  // exit status without --verify
  int exitWith;                     // with --verify
  int mismatchAt;                   // first differing unit, or -1
  std::vector<std::string> reads;   // 0x02 requests with --verify, in order
  const char* verifiedLine;         // the success line, or nullptr
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VerifyTable : public CliTest,
                    public ::testing::WithParamInterface<VerifyCase> {
 protected:
  // The 0x02 requests the target received, as traced ("02 00 0c 00").
  static std::vector<std::string> Reads(const std::string& trace) {
    std::vector<std::string> reads;
    static const std::regex read(R"(host->target 4: (02 [0-9a-f]{2} [0-9a-f]{2} [0-9a-f]{2})\n)");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), read);
         it != std::sregex_iterator(); ++it) {
      reads.push_back((*it)[1].str());
    }
    return reads;
  }
};

TEST_P(VerifyTable, CatchesWhatTheAcknowledgementsMiss) {
  const VerifyCase& c = GetParam();
  const std::string file = std::string(QV_SOURCE_DIR "/examples/") + c.firmware;
  const std::string trace = dir_.Path() + "/wire.trace";
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "with --verify" : "without --verify");
    std::vector<std::string> args = c.target;
    args.insert(args.end(), {"--reset-delay", "300", "--trace", trace});
    const std::string pty = StartTarget(args);
    std::vector<std::string> flash = {file};
    if (verify) flash.push_back("--verify");
    const int exit = Flash(flash, pty);
    target_.Stop();
    const std::string out = ReadFile(Out());
    const std::string err = ReadFile(Err());
    const std::string summary = target_.Summary();
    const bool restarted = summary.find("restarts 1\n") != std::string::npos;
    if (!verify) {
      EXPECT_EQ(exit, c.exitWithout) << out << err;
      EXPECT_EQ(out.find("Verif"), std::string::npos);
      // Only the reset vector is read.
      EXPECT_EQ(Reads(ReadFile(trace)).size(), c.reads.empty() ? 0u : 1u);
      continue;
    }
    EXPECT_EQ(exit, c.exitWith) << out << err;
    const std::vector<std::string> lines = Lines(out);
    ASSERT_FALSE(lines.empty());
    if (c.mismatchAt >= 0) {
      char line[96], box[128];
      std::snprintf(line, sizeof line,
                    "[Error] : Address 0x%x Verify Fail!!\n", c.mismatchAt);
      std::snprintf(box, sizeof box,
                    "[Error] Verify Fail at Address 0x%x. \nDownload "
                    "Process Stop!\n",
                    c.mismatchAt);
      EXPECT_EQ(lines.back(), line);
      EXPECT_NE(err.find(box), std::string::npos) << err;
      EXPECT_FALSE(restarted) << "restart byte sent after a mismatch";
      EXPECT_EQ(LogTexts().back(), kTargetIncompleteNote);
    } else {
      EXPECT_EQ(lines.back(), "[Message] : Successfully Done !!\n");
      EXPECT_TRUE(restarted) << summary;
    }
    if (c.verifiedLine != nullptr) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], Lf(c.verifiedLine));
    }
    if (c.reads.empty()) {
      // The S3F8 family: a line on the display (not in the log), then the
      // download as without --verify.
      const std::string notice =
          "[Notice] : S3F8 bootloader has no read command: this family "
          "cannot be verified. Programming without Verify. \r\n";
      EXPECT_NE(std::find(lines.begin(), lines.end(), Lf(notice)), lines.end());
      const auto logged = LogTexts();
      EXPECT_EQ(std::find(logged.begin(), logged.end(), notice), logged.end());
      EXPECT_TRUE(Reads(ReadFile(trace)).empty());
    } else {
      // The reset vector, then the read-back.
      std::vector<std::string> reads = {"02 00 00 00"};
      reads.insert(reads.end(), c.reads.begin(), c.reads.end());
      EXPECT_EQ(Reads(ReadFile(trace)), reads);
    }
  }
}

// sample-pic.bin fills program rows at units 0, 0xC00, 0x1000, 0x1400 and
// 0x1800 (rows of 512 instructions), or row 0 and 49 rows of 32 from 0xC00
// (family code 0); the target's 3rd acknowledged row is the one at 0x1000.
const std::vector<std::string> kPicReads = {"02 00 00 00", "02 00 0c 00",
                                            "02 00 10 00", "02 00 14 00",
                                            "02 00 18 00"};
INSTANTIATE_TEST_SUITE_P(
    Verify, VerifyTable,
    ::testing::Values(
        VerifyCase{"clean", {}, "sample-pic.bin", 0, 0, -1, kPicReads,
                   "[Message] : Verify Success (5 rows) !!\r\n"},
        // d0 of the row's middle instruction (512 / 2 = unit 0x200 in).
        VerifyCase{"corrupted_row", {"--corrupt-row", "3"}, "sample-pic.bin",
                   0, 1, 0x1200,
                   {"02 00 00 00", "02 00 0c 00", "02 00 10 00"}, nullptr},
        // The 2nd row's acknowledgement comes twice: the late one arrives
        // while the row at 0x1000 is still crossing the wire, so it is
        // dropped as stale, the target's refusal of that row counts, and
        // the row goes out again and is written.
        VerifyCase{"stale_acknowledgement", {"--stale-ack-row", "2"},
                   "sample-pic.bin", 0, 0, -1, kPicReads,
                   "[Message] : Verify Success (5 rows) !!\r\n"},
        VerifyCase{"family_code_0_rows", {"--device", "dsPIC30F2010"},
                   "sample-pic.bin", 0, 0, -1, kPicReads,
                   "[Message] : Verify Success (50 rows) !!\r\n"},
        // The 10th row is the 9th of 32 instructions from 0xC00, at 0xE00;
        // its middle instruction lies 16 instructions in, in the read at
        // 0xC00.
        VerifyCase{"family_code_0_corrupted_row",
                   {"--device", "dsPIC30F2010", "--corrupt-row", "10"},
                   "sample-pic.bin", 0, 1, 0xE20,
                   {"02 00 00 00", "02 00 0c 00"}, nullptr},
        VerifyCase{"s3f8", {"--device", "S3F828B"}, "sample-sam.bin", 0, 0, -1,
                   {}, nullptr}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) {
      return std::string(info.param.name);
    });

// ---- identify ---------------------------------------------------------------

// Runs `quorvel-flash <args>` with the port mapped to `pty` and the log in
// the test's folder; returns the exit status.
int RunFlash(CliTest& t, std::vector<std::string> args, const std::string& pty,
             const std::string& log, const std::string& out,
             const std::string& err) {
  args.insert(args.begin(), QV_FLASH_EXE);
  if (args[1] != "info") args.insert(args.end(), {"--log", log, "--port", "COM4"});
  (void)t;
  return WaitExit(SpawnProcess(args, {"QUORVEL_COM4=" + pty}, "/dev/null", out, err));
}

struct IdentifyCase {
  const char* name;
  std::vector<std::string> target;
  int exit;
  std::vector<std::string> shown;  // lines standard output holds
  int restarts;                    // restart bytes the target saw
};

void PrintTo(const IdentifyCase& c, std::ostream* os) { *os << c.name; }

class IdentifyTable : public CliTest,
                      public ::testing::WithParamInterface<IdentifyCase> {};

// Identify writes nothing, says what the unit is and runs, logs the
// exchange like a download and restarts the unit once it was identified.
TEST_P(IdentifyTable, SaysWhatTheUnitIsAndWritesNothing) {
  const IdentifyCase& c = GetParam();
  std::vector<std::string> args = c.target;
  args.insert(args.end(), {"--reset-delay", "300", "--product", "13600",
                           "--app-version", "2412", "--boot-version", "2500"});
  const std::string pty = StartTarget(args);
  EXPECT_EQ(RunFlash(*this, {"identify"}, pty, log_, Out(), Err()), c.exit)
      << ReadFile(Out()) << ReadFile(Err());
  target_.Stop();
  const std::string out = ReadFile(Out());
  for (const std::string& line : c.shown)
    EXPECT_NE(out.find(Lf(line)), std::string::npos) << line << "\n" << out;
  const std::string summary = target_.Summary();
  EXPECT_NE(summary.find("restarts " + std::to_string(c.restarts) + "\n"),
            std::string::npos) << summary;
  // Nothing written, not even refused.
  EXPECT_EQ(summary.find("rows written: program 0, EEPROM 0"), summary.find("rows written"));
  EXPECT_NE(summary.find("NACKs given 0,"), std::string::npos) << summary;
  // The log records the exchange as the display shows it.
  const auto logged = LogTexts();
  ASSERT_GE(logged.size(), 3u);
  EXPECT_EQ(logged[0], "Identify Process Start!!  \r\n");
  EXPECT_EQ(logged[1], "Identify Info. Port : 4, BaudRate : 115200, SignalType : 0  \r\n");
  EXPECT_EQ(logged[2], "[Message] : Waiting for Hardware Reset..\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Identify, IdentifyTable,
    ::testing::Values(
        IdentifyCase{"pic", {}, 0,
                     {"[Message] : Target Version Info (P Code:13600, App "
                      "Ver:2.4, Boot Ver:2.5)\r\n",
                      "[Message] : Restart Command Send. \r\n",
                      "device: dsPIC33FJ256GP710\n",
                      "device ID: 0x00ff, PI: 0x03\n",
                      "family: PIC (family code 0x01)\n", "product code: 13600\n",
                      "application version: 2.4 (2412)\n",
                      "bootloader version: 2.5 (2500)\n", "version flag: 1\n",
                      "version addresses: product code 0xc00, application "
                      "version 0xc02, aux 0xbfe\n"},
                     1},
        IdentifyCase{"s3f8", {"--device", "S3F84ZB"}, 0,
                     {"[Message] : Targt Version Info (P Code:0x3520, App "
                      "Ver:0x96c, Boot Ver:0x9c4)\r\n",
                      "device: S3F84ZB\n", "device ID: 0x0001, PI: 0x02\n",
                      "family: S3F8 (family code 0x66)\n", "product code: 13600\n",
                      "application version: 2.4 (2412)\n",
                      "bootloader version: 2.5 (2500)\n", "restarted: yes\n"},
                     1},
        // Identified, so the unit is restarted all the same.
        IdentifyCase{"no_version_reply", {"--no-version"}, 0,
                     {"[Notice] : Target Version not Received \r\n",
                      "device: dsPIC33FJ256GP710\n", "versions: not received\n",
                      "restarted: yes\n"},
                     1},
        IdentifyCase{"no_target", {"--no-reset"}, 1,
                     {"[Error] : Found not target device !!\r\n"}, 0}),
    [](const ::testing::TestParamInfo<IdentifyCase>& info) {
      return std::string(info.param.name);
    });

// Identify's endings on the command line: --no-restart leaves the unit in
// its bootloader and says so; a stop says that identify, not a download,
// was stopped, and once the unit was identified that it waits in its
// bootloader. The notes go to standard error and the log alike.
TEST_F(CliTest, IdentifyEndingsOnTheCommandLine) {
  const std::string waiting =
      "quorvel-flash identify: Target waits in its bootloader: download "
      "again, or switch it off and on to run its application.\n";
  const std::string stopLine =
      "[Error] : Identify stopped by the operator! \r\n";
  const struct {
    const char* name;
    std::vector<std::string> target;
    std::vector<std::string> flash;
    const char* signalAt;  // SIGINT once the log holds this, or null
    int exit;
    std::vector<std::string> out;  // texts standard output holds
    std::vector<std::string> err;  // texts standard error holds
    std::string lastRecord;
    int restarts;
  } cases[] = {
      {"--no-restart", {"--reset-delay", "300"}, {"--no-restart"}, nullptr, 0,
       {"restarted: no\n"}, {waiting}, kTargetWaitingNote, 0},
      {"stopped in the handshake", {"--no-reset"}, {},
       "Waiting for Hardware Reset", 130, {stopLine},
       {"quorvel-flash identify: interrupted (Ctrl-C): the job stops at the "
        "next safe point. A second Ctrl-C aborts at once.\n"},
       stopLine, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stop request is a POSIX signal: the Linux build's row only.
    if (c.signalAt != nullptr && FlashIsLaunched()) continue;
    std::filesystem::remove(log_);
    std::vector<std::string> targetArgs = c.target;
    const std::string pty = StartTarget(targetArgs);
    std::vector<std::string> argv = {QV_FLASH_EXE, "identify", "--port", pty,
                                     "--log", log_};
    argv.insert(argv.end(), c.flash.begin(), c.flash.end());
    const pid_t pid = SpawnProcess(argv, {}, "/dev/null", Out(), Err());
    if (c.signalAt != nullptr) {
      ASSERT_TRUE(WaitForText(log_, c.signalAt, 30));
      kill(pid, SIGINT);
    }
    EXPECT_EQ(WaitExit(pid), c.exit);
    const std::string out = ReadFile(Out()), err = ReadFile(Err());
    for (const std::string& text : c.out)
      EXPECT_NE(out.find(Lf(text)), std::string::npos) << text << "\n" << out;
    for (const std::string& text : c.err)
      EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
    EXPECT_EQ(out.find("Download stopped"), std::string::npos) << out;
    if (c.signalAt != nullptr) {
      // Not identified: nothing is said of what the unit holds.
      EXPECT_EQ(err.find(waiting), std::string::npos) << err;
    }
    const auto logs = LogTexts();
    EXPECT_EQ(logs.empty() ? "" : logs.back(), c.lastRecord);
    target_.Stop();
    const std::string summary = target_.Summary();
    EXPECT_NE(summary.find("restarts " + std::to_string(c.restarts) + "\n"),
              std::string::npos)
        << summary;
  }
}

// ---- --json -------------------------------------------------------------------

struct JsonCase {
  const char* name;
  std::vector<std::string> target;  // empty: no target (info)
  std::vector<std::string> args;    // the subcommand and its arguments
  int exit;
  const char* outcome;
  const char* verify;
  long long verifyAddress;  // -1: null
  bool device;              // a device is reported
  // program: the boot version the target reported first, and whether a
  // bootloader pass went before the application.
  int bootBefore = 2500;
  bool bootloaderWritten = false;
};


void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class JsonTable : public CliTest, public ::testing::WithParamInterface<JsonCase> {};

// Standard output holds exactly one JSON object with every member, in line
// with the exit status; the human lines went to standard error.
TEST_P(JsonTable, OneObjectConsistentWithTheExitStatus) {
  const JsonCase& c = GetParam();
  const std::string pty = TableTarget(c.target);
  std::vector<std::string> args = TableArgs(c.args);
  // Without a terminal a download's questions must be answered: --no,
  // unless the case answers them itself.
  if (args[0] == "program" &&
      std::find(args.begin(), args.end(), "--yes") == args.end())
    args.push_back("--no");
  args.push_back("--json");
  const int exit = RunFlash(*this, args, pty, log_, Out(), Err());
  EXPECT_EQ(exit, c.exit) << ReadFile(Err());
  const std::string out = ReadFile(Out());
  const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  ASSERT_TRUE(j.is_object());
  for (const char* key :
       {"command", "outcome", "exit_status", "device", "target",
        "target_before", "target_after", "file",
        "rows_written", "verify", "rows_verified", "verify_address",
        "verify_ms", "restarted", "elapsed_ms", "log"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["command"], c.args[0]);
  EXPECT_EQ(j["exit_status"], exit);
  EXPECT_EQ(j["outcome"], c.outcome);
  EXPECT_EQ(j["verify"], c.verify);
  if (c.verifyAddress < 0) {
    EXPECT_TRUE(j["verify_address"].is_null());
  } else {
    EXPECT_EQ(j["verify_address"], c.verifyAddress);
  }
  EXPECT_EQ(j["device"].is_object(), c.device);
  // Restarted exactly when the job succeeded (info restarts nothing).
  EXPECT_EQ(j["restarted"], exit == 0 && c.args[0] != "info");
  EXPECT_GE(j["elapsed_ms"].get<long long>(), 0);
  if (c.args[0] == "info") {
    EXPECT_TRUE(j["log"].is_null());
    EXPECT_EQ(j["refusals"].empty(), exit == 0);
  } else {
    EXPECT_EQ(j["log"], log_);
  }
  if (c.args[0] != "identify") {
    EXPECT_EQ(j["file"]["path"], args[1]);
    // The file is named by its digest, as sha256sum gives it.
    const std::string sha256 = Sha256Sum(args[1]);
    ASSERT_EQ(sha256.size(), 64u);
    EXPECT_EQ(j["file"]["sha256"], sha256);
    // Refused by info for want of a version at 0x10: none to report.
    const bool versions = exit == 0 || c.args[0] == "program";
    ASSERT_EQ(j["file"]["versions"].is_object(), versions);
    if (versions) {
      EXPECT_EQ(j["file"]["versions"]["product_code"], 13500);
      EXPECT_EQ(j["file"]["versions"]["app_version"]["text"], "2.5");
    }
  }
  if (c.device) {
    EXPECT_EQ(j["device"]["name"], "dsPIC33FJ256GP710");
    EXPECT_EQ(j["target"]["app_version"]["thousandths"], 2400);
    EXPECT_EQ(j["target"]["app_version"]["text"], "2.4");
  }
  if (c.args[0] == "program" && c.device) {
    // The unit's identity before and after, so that its records can be
    // traced: the versions first read, and what the job knows afterwards.
    EXPECT_EQ(j["target_before"]["product_code"], 13500);
    EXPECT_EQ(j["target_before"]["app_version"]["thousandths"], 2400);
    EXPECT_EQ(j["target_before"]["boot_version"]["thousandths"], c.bootBefore);
    EXPECT_EQ(j["target_after"]["boot_version_read"]["thousandths"], 2500);
    EXPECT_EQ(j["target_after"]["bootloader_written"], c.bootloaderWritten);
    if (exit == 0) {
      EXPECT_EQ(j["target_after"]["app_version_written"]["text"], "2.5");
      EXPECT_EQ(j["target_after"]["product_code_written"], 13500);
    } else {
      EXPECT_TRUE(j["target_after"]["app_version_written"].is_null());
    }
    // The log names the same: the file's digest at the start, the unit as
    // each pass read it, and the closing trace with both.
    const std::string sha256 = Sha256Sum(args[1]);
    const std::vector<std::string> logs = LogTexts();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "Firmware File SHA-256 : " + sha256 + " \r\n"),
              logs.end());
    const std::string identity =
        "Target Identity : dsPIC33FJ256GP710 (Device ID 0x00ff, Process ID "
        "3), P Code:13500, App Ver:2.4, Boot Ver:";
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [&](const std::string& t) {
                              return t.rfind(identity, 0) == 0;
                            }),
              c.bootloaderWritten ? 2 : 1);
    const auto trace =
        std::find_if(logs.begin(), logs.end(), [](const std::string& t) {
          return t.rfind("Unit Trace : ", 0) == 0;
        });
    ASSERT_NE(trace, logs.end());
    EXPECT_NE(trace->find("dsPIC33FJ256GP710"), std::string::npos) << *trace;
    EXPECT_NE(trace->find(", File SHA-256 : " + sha256 + ", "),
              std::string::npos)
        << *trace;
    EXPECT_NE(trace->find(exit == 0 ? "App Ver:2.5 (written), File"
                                    : "App: not programmed"),
              std::string::npos)
        << *trace;
  }
  if (c.args[0] == "program") {
    EXPECT_GT(j["rows_written"].get<int>(), 0);
    EXPECT_EQ(j["rows_verified"].get<int>() > 0, c.verify == std::string("passed") ||
                                                     c.verifyAddress > 0x1000);
  }
  // The status lines (or info's lines) went to standard error.
  EXPECT_NE(ReadFile(Err()).find(c.args[0] == "info" ? "parse: " : "[Message] : "),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Json, JsonTable,
    ::testing::Values(
        JsonCase{"program_verified", {"--exit-after-restarts", "1"},
                 {"program", "examples/sample-pic.bin", "--verify"}, 0,
                 "programmed", "passed", -1, true},
        JsonCase{"program_verify_mismatch", {"--corrupt-row", "4"},
                 {"program", "examples/sample-pic.bin", "--verify"}, 1, "failed",
                 "mismatch", 0x1600, true},
        JsonCase{"program_unverified", {"--exit-after-restarts", "1"},
                 {"program", "examples/sample-pic.bin"}, 0, "programmed",
                 "not_requested", -1, true},
        // The bootloader first: its version before and after differ.
        JsonCase{"program_bootloader_first",
                 {"--boot-version", "2000", "--exit-after-restarts", "2"},
                 {"program", "examples/sample-pic.bin", "--yes"}, 0,
                 "programmed", "not_requested", -1, true, 2000, true},
        JsonCase{"identify", {"--exit-after-restarts", "1"}, {"identify"}, 0,
                 "identified", "not_requested", -1, true},
        JsonCase{"identify_unknown_device", {"--unknown-id"}, {"identify"}, 1,
                 "failed", "not_requested", -1, false},
        JsonCase{"info", {}, {"info", "examples/sample-pic.bin"}, 0, "accepted",
                 "not_requested", -1, false},
        JsonCase{"info_refused", {},
                 {"info", "examples/sample-pic.bin", "--version-address", "0x10"},
                 1, "refused", "not_requested", -1, false}),
    [](const ::testing::TestParamInfo<JsonCase>& info) {
      return std::string(info.param.name);
    });

// A result that cannot be written (a full disk, a closed standard output)
// is lost: the command says so on standard error and does not exit 0.
struct LostJsonCase {
  const char* name;
  std::vector<std::string> target;  // empty: no target (info)
  std::vector<std::string> args;
  bool closed;       // standard output closed, else the full device
  int exitWritten;   // the exit status when the result is written
};

void PrintTo(const LostJsonCase& c, std::ostream* os) { *os << c.name; }

class LostJsonTable : public CliTest,
                      public ::testing::WithParamInterface<LostJsonCase> {};

TEST_P(LostJsonTable, ResultThatCannotBeWrittenIsNoSuccess) {
  const LostJsonCase& c = GetParam();
  const std::string pty = TableTarget(c.target);
  std::vector<std::string> args = TableArgs(c.args);
  if (args[0] == "program") args.push_back("--no");  // no terminal to ask
  args.push_back("--json");
  args.insert(args.begin(), QV_FLASH_EXE);
  if (args[1] != "info")
    args.insert(args.end(), {"--log", log_, "--port", "COM4"});
  const int exit = WaitExit(SpawnProcess(
      args, {"QUORVEL_COM4=" + pty}, "/dev/null", c.closed ? Out() : "/dev/full",
      Err(), [&c] {
        if (c.closed) close(1);
      }));
  EXPECT_EQ(exit, c.exitWritten == 0 ? 1 : c.exitWritten) << ReadFile(Err());
  const std::string err = ReadFile(Err());
  EXPECT_NE(err.find("quorvel-flash " + c.args[0] +
                     ": the JSON result could not be written to standard "
                     "output (" +
                     (c.closed ? "Bad file descriptor" : "No space left on device") +
                     "): it is lost\n"),
            std::string::npos)
      << err;
  if (c.closed) {
    EXPECT_EQ(ReadFile(Out()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Json, LostJsonTable,
    ::testing::Values(
        LostJsonCase{"program_full", {"--exit-after-restarts", "1"},
                     {"program", "examples/sample-pic.bin"}, false, 0},
        LostJsonCase{"program_closed", {"--exit-after-restarts", "1"},
                     {"program", "examples/sample-pic.bin"}, true, 0},
        LostJsonCase{"identify_full", {"--exit-after-restarts", "1"},
                     {"identify"}, false, 0},
        LostJsonCase{"info_full", {}, {"info", "examples/sample-pic.bin"},
                     false, 0},
        LostJsonCase{"info_closed", {}, {"info", "examples/sample-pic.bin"},
                     true, 0},
        // A status worse than 1 stands; 1 stays 1.
        LostJsonCase{"info_refused_full", {},
                     {"info", "examples/sample-pic.bin", "--version-address",
                      "0x10"},
                     false, 1}),
    [](const ::testing::TestParamInfo<LostJsonCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
