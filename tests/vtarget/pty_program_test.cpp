// The quorvel-vtarget program on a real pseudo-terminal: a host opens the
// printed slave path like a serial port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "options.h"
#include "version.h"

#ifndef QV_VTARGET_EXE
#error "QV_VTARGET_EXE must name the quorvel-vtarget program"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kPreamble = {0x0C, '0', '0', '0', 'E', '8', 'B', '0', '0', '0',
                         '0',  '0', '0', '0', '0', '0', '2', 'C', 'F', 0x0D};

// Reads until `n` bytes came or `ms` passed (a bound, not a measurement).
Bytes ReadFor(int fd, size_t n, int ms) {
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
      uint8_t buf[256];
      const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
      if (r > 0) got.insert(got.end(), buf, buf + r);
    }
  }
  return got;
}

int OpenLine(const std::string& path, speed_t speed) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

void WriteAll(int fd, const Bytes& b) {
  ASSERT_EQ(static_cast<ssize_t>(b.size()), write(fd, b.data(), b.size()));
  tcdrain(fd);
}

// Starts the program with `args`, its standard error to `errPath`; returns
// its pid (-1 when it could not be started) and sets `path` to the slave's
// path, its first line of output ("" when none came within 10 s).
pid_t StartTarget(const std::vector<std::string>& args,
                  const std::string& errPath, std::string& path) {
  int out[2];
  if (pipe(out) != 0) return -1;
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), QV_VTARGET_EXE);
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    close(out[0]);
    execv(raw[0], raw.data());
    _exit(127);
  }
  close(out[1]);
  path.clear();
  for (Bytes c; pid > 0 && (c = ReadFor(out[0], 1, 10000)).size() == 1 &&
                c[0] != '\n';)
    path.push_back(static_cast<char>(c[0]));
  close(out[0]);
  return pid;
}

TEST(VtargetProgram, ServesAHostThatReopensTheSlaveAtAnotherRate) {
  const std::string dir = ::testing::TempDir();
  const std::string link = dir + "vtarget_test_link";
  const std::string dump = dir + "vtarget_test_dump.hex";
  const std::string errPath = dir + "vtarget_test_stderr.txt";
  std::remove(dump.c_str());

  // One line: the slave's path.
  std::string path;
  const pid_t pid = StartTarget(
      {"--reset-delay", "600", "--link", link, "--dump", dump}, errPath, path);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0u, path.rfind("/dev/pts/", 0)) << path;
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(path, target);

  // The preamble at 19200 on a short-lived channel...
  int fd = OpenLine(path, B19200);
  ASSERT_GE(fd, 0);
  WriteAll(fd, kPreamble);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // ...then the working channel at 115200 (200 ms after the preamble, long
  // before the 600 ms reset delay ends) gets the start request.
  fd = OpenLine(path, B115200);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Bytes{0x0A}, ReadFor(fd, 1, 5000));
  WriteAll(fd, {0x0A, 0x09});
  EXPECT_EQ((Bytes{0xFF, 0x00, 0, 0, 0, 0x30, 0, 0}), ReadFor(fd, 8, 5000));
  close(fd);

  // SIGTERM: a clean exit with the summary and the dump.
  ASSERT_EQ(0, kill(pid, SIGTERM));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  const std::string err = ReadFile(errPath);
  EXPECT_NE(std::string::npos, err.find("preambles 1, announcements 1, restarts 0"))
      << err;
  const std::string hex = ReadFile(dump);
  EXPECT_EQ(0u, hex.find(":1000000000020400"));  // the reset vector
  EXPECT_NE(std::string::npos, hex.find(":00000001FF\r\n"));
  struct stat st {};
  EXPECT_NE(0, lstat(link.c_str(), &st));  // the link is gone
  std::remove(dump.c_str());
  std::remove(errPath.c_str());
}

struct ProgramRun {
  int status;
  std::string out, err;
};

// Runs the program with `args` to its end (these runs never start serving).
ProgramRun RunProgram(const std::vector<std::string>& args) {
  // Files of this test process's own: ctest runs test cases side by side.
  const std::string base = ::testing::TempDir() + "vtarget_usage_" +
                           std::to_string(getpid());
  const std::string out = base + ".out";
  const std::string err = base + ".err";
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), QV_VTARGET_EXE);
  const int status = WaitExit(SpawnProcess(argv, {}, "/dev/null", out, err));
  ProgramRun run{status, ReadFile(out), ReadFile(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

TEST(VtargetProgram, UsageErrorsExitTwoWithOneLinePointingAtHelp) {
  const std::vector<std::vector<std::string>> cases = {
      {"--boot-version", "70000"}, {"--product"},     {"--frobnicate"},
      {"extra"},                   {"--echo=1"},      {"--drop-ack", "2"},
      {"--device", "PIC99"},       {"--nack-row", "0"},
  };
  for (const auto& args : cases) {
    vtarget::Options o;
    std::vector<std::string> full = args;
    full.insert(full.begin(), "quorvel-vtarget");
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    std::string error;
    ASSERT_FALSE(vtarget::ParseOptions(static_cast<int>(argv.size()),
                                       argv.data(), o, error));

    const ProgramRun run = RunProgram(args);
    EXPECT_EQ(2, run.status) << args[0];
    EXPECT_EQ("", run.out) << args[0];
    EXPECT_EQ("quorvel-vtarget: " + error + "; see --help\n", run.err)
        << args[0];
  }
  // The example of the program's help.
  EXPECT_EQ(
      "quorvel-vtarget: --boot-version: value 70000 not in range [0 - 65535]; "
      "see --help\n",
      RunProgram({"--boot-version", "70000"}).err);
}

// A record file that cannot be written is refused before the program
// serves (it would otherwise be found only at exit, after a whole session):
// exit 1, one line, no slave path.
TEST(VtargetProgram, RecordFilesThatCannotBeWrittenAreRefusedAtStart) {
  const std::string missing = ::testing::TempDir() + "no-such-folder-" +
                              std::to_string(getpid()) + "/records.txt";
  for (const char* option : {"--trace", "--dump"}) {
    const ProgramRun run = RunProgram({option, missing});
    EXPECT_EQ(1, run.status) << option;
    EXPECT_EQ("", run.out) << option;
    EXPECT_EQ("quorvel-vtarget: cannot write " + missing +
                  ": No such file or directory\n",
              run.err)
        << option;
  }
}

// --detach returns only once the line is there: when the program has
// returned, its link names the slave, the pid it printed serves the line
// (a preamble is answered), and that process removes the link when told to
// end.
TEST(VtargetProgram, DetachReturnsOnceTheLinkServesAndPrintsThePid) {
  const std::string link = ::testing::TempDir() + "vtarget_detach_" +
                           std::to_string(getpid());
  const ProgramRun run =
      RunProgram({"--detach", "--link", link, "--reset-delay", "50"});
  ASSERT_EQ(0, run.status) << run.err;
  const pid_t pid = static_cast<pid_t>(std::atol(run.out.c_str()));
  ASSERT_GT(pid, 0) << run.out;
  // The program's child, not ours: told to end whatever fails below.
  struct Ender {
    pid_t pid;
    ~Ender() {
      if (pid > 0) kill(pid, SIGTERM);
    }
  } ender{pid};
  EXPECT_EQ(std::to_string(pid) + "\n", run.out);
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
  EXPECT_EQ(0, std::string(target).rfind("/dev/pts/", 0)) << target;

  const int fd = OpenLine(link, B9600);
  ASSERT_GE(fd, 0);
  WriteAll(fd, kPreamble);
  EXPECT_EQ(Bytes{0x0A}, ReadFor(fd, 1, 5000));
  close(fd);

  ender.pid = 0;  // told to end here, once
  ASSERT_EQ(0, kill(pid, SIGTERM));
  struct stat st {};
  for (int i = 0; i < 100 && lstat(link.c_str(), &st) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(0, lstat(link.c_str(), &st)) << "the detached target kept " << link;
}

TEST(VtargetProgram, HelpAndVersionGoToStandardOutput) {
  const ProgramRun help = RunProgram({"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(vtarget::UsageText(), help.out);
  EXPECT_EQ(0u, help.out.find("Plays the equipment's bootloader"));
  EXPECT_EQ("", help.err);

  const ProgramRun version = RunProgram({"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(std::string("quorvel-vtarget ") + kQuorvelVersion + "\n",
            version.out);
  EXPECT_EQ("", version.err);
}

}  // namespace

// Bytes the host has written have reached the unit even when the program is
// told to end before their wire time is over: with baud emulation a preamble
// at 9600 takes 21 ms on the line, and a SIGTERM right after the host's
// write still counts it.
TEST(VtargetProgram, BytesOnTheLineAreTakenBeforeTheSummary) {
  const std::string errPath = ::testing::TempDir() + "vtarget_settle_" +
                              std::to_string(getpid()) + ".err";
  std::string path;
  const pid_t pid = StartTarget({"--baud-emulation"}, errPath, path);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0u, path.rfind("/dev/pts/", 0)) << path;

  // The line is open before the bytes go, so the target reads them at this
  // rate; then the host leaves and the program is told to end at once.
  const int fd = OpenLine(path, B9600);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WriteAll(fd, kPreamble);
  close(fd);
  ASSERT_EQ(0, kill(pid, SIGTERM));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string err = ReadFile(errPath);
  EXPECT_NE(std::string::npos, err.find("preambles 1,")) << err;
  std::remove(errPath.c_str());
}
