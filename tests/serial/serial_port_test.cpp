// CSerialPort against pseudo-terminal pairs: the test holds the master side,
// the channel opens the slave.
#include "serial/channel_factory.h"
#include "serial/port_names.h"
#include "serial/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "output/stop.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
      slave = ptsname(master);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
  // Reads until `want` bytes came or nothing more came for `quietMs`.
  // Once the slave is closed the master reports a hang-up (EIO) whenever
  // its queue is empty, possibly just before the last bytes are in it.
  Bytes Read(size_t want, int quietMs = 2000) {
    Bytes out;
    int quiet = 0;
    while (out.size() < want && quiet < quietMs) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, quietMs - quiet) <= 0) break;
      uint8_t buf[4096];
      const ssize_t n = read(master, buf, std::min(sizeof buf, want - out.size()));
      if (n > 0) {
        out.insert(out.end(), buf, buf + n);
        quiet = 0;
      } else if (n < 0 && errno == EIO) {
        usleep(1000);
        ++quiet;
      } else {
        break;
      }
    }
    return out;
  }
  void Write(const Bytes& b) {
    ASSERT_EQ(write(master, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  int master = -1;
  std::string slave;
};

// Polls until the channel reports `want` bytes (FIONREAD on a
// pseudo-terminal lags the other side's write a little).
int WaitAvailable(CSerialPort& port, int want) {
  int n = 0;
  for (int i = 0; i < 2000 && (n = port.BytesAvailable()) < want; ++i)
    usleep(1000);
  return n;
}

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pty.slave.empty()); }
  Pty pty;
  ScriptedPrompt prompt;
  RecordingSink log;
};

TEST_F(SerialPortTest, OpenSetsRawEightNoneOneAtTheBaudRate) {
  // A plain descriptor opened before the channel reads the slave's settings.
  const int probe = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(probe, 0);
  const struct {
    int baud;
    speed_t speed;
  } cases[] = {{1200, B1200}, {9600, B9600}, {57600, B57600}, {115200, B115200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    CSerialPort port(prompt);
    ASSERT_EQ(port.OpenPath(pty.slave, c.baud, 0), 1);
    termios t{};
    ASSERT_EQ(tcgetattr(probe, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
  close(probe);
  EXPECT_TRUE(prompt.boxes.empty());
}

TEST_F(SerialPortTest, UnsupportedBaudFailsAndLeavesNothingOpen) {
  CSerialPort port(prompt);
  EXPECT_EQ(port.OpenPath(pty.slave, 12345, 0), 0);
  EXPECT_EQ(port.LastOpenErrno(), EINVAL);
  EXPECT_EQ(port.BytesAvailable(), 0);
  CSerialPort other(prompt);
  EXPECT_EQ(other.OpenPath(pty.slave, 9600, 0), 1);
}

TEST_F(SerialPortTest, SecondOpenFailsWhileTheFirstIsOpen) {
  CSerialPort first(prompt), second(prompt);
  ASSERT_EQ(first.OpenPath(pty.slave, 115200, 0), 1);
  EXPECT_EQ(second.OpenPath(pty.slave, 115200, 0), 0);
  EXPECT_EQ(second.LastOpenErrno(), EBUSY);
  EXPECT_NE(second.LastError().find(pty.slave), std::string::npos);
  EXPECT_EQ(second.BytesAvailable(), 0);

  // Another process is kept out as well (root included).
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CSerialPort inChild(SilentPrompt::Instance());
    _exit(inChild.OpenPath(pty.slave, 115200, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child could open the port";

  first.Close();
  EXPECT_EQ(second.OpenPath(pty.slave, 115200, 0), 1);
  EXPECT_EQ(second.LastOpenErrno(), 0);
}

TEST_F(SerialPortTest, OpenByPortNumberUsesTheEnvironmentMapping) {
  ASSERT_EQ(setenv("QUORVEL_COM7", pty.slave.c_str(), 1), 0);
  std::unique_ptr<CCommChannel> port =
      MakePortChannel(NumberedPort(7).value(), prompt);
  unsetenv("QUORVEL_COM7");
  const int opened = port->Open(19200, 0);
  ASSERT_EQ(opened, 1);
  const uint8_t b[] = {0x5A, 0xA5};
  EXPECT_EQ(port->Send(b, 2), 2);
  EXPECT_EQ(pty.Read(2), (Bytes{0x5A, 0xA5}));
}

// A port made for a device opens that device, whatever the environment
// maps the port numbers to; its refusal names that device.
TEST_F(SerialPortTest, PortMadeForADeviceOpensIt) {
  ASSERT_EQ(setenv("QUORVEL_COM7", "/dev/ttyQV_no_such_port", 1), 0);
  CSerialPort port(prompt, nullptr, pty.slave);
  ASSERT_EQ(port.Open(19200, 0), 1) << port.LastError();
  const uint8_t b[] = {0x5A, 0x07};
  EXPECT_EQ(port.Send(b, 2), 2);
  EXPECT_EQ(pty.Read(2), (Bytes{0x5A, 0x07}));
  unsetenv("QUORVEL_COM7");

  CSerialPort missing(prompt, nullptr, "/dev/ttyQV_no_such_port");
  setenv("QUORVEL_COM7", pty.slave.c_str(), 1);
  EXPECT_EQ(missing.Open(9600, 0), 0);
  unsetenv("QUORVEL_COM7");
  EXPECT_EQ(missing.LastOpenErrno(), ENOENT);
  EXPECT_EQ(missing.LastError().rfind("/dev/ttyQV_no_such_port: ", 0), 0u)
      << missing.LastError();
  EXPECT_TRUE(prompt.boxes.empty());
}

// What the job's front ends show of a refused open, through the channel
// interface: the serial port's reason; nothing from a channel that has
// none of its own.
TEST_F(SerialPortTest, LastErrorIsTheChannelsReason) {
  CSerialPort first(prompt, nullptr, pty.slave), second(prompt, nullptr, pty.slave);
  ASSERT_EQ(first.Open(115200, 0), 1);
  EXPECT_EQ(first.LastError(), "");
  CCommChannel& channel = second;
  EXPECT_EQ(channel.Open(115200, 0), 0);
  EXPECT_EQ(channel.LastError().rfind(pty.slave + ": ", 0), 0u) << channel.LastError();
  EXPECT_NE(channel.LastError().find("in use by another program"), std::string::npos);

  FakeClock clock;
  ScriptedChannel scripted(clock);
  scripted.openResult = 0;
  const CCommChannel& plain = scripted;
  EXPECT_EQ(scripted.Open(115200, 0), 0);
  EXPECT_EQ(plain.LastError(), "");
}

TEST_F(SerialPortTest, CloseTwiceAndClosedOperationsDoNothing) {
  CSerialPort port(prompt);
  ASSERT_EQ(port.OpenPath(pty.slave, 115200, 0), 1);
  port.Close();
  port.Close();
  const uint8_t b = 1;
  uint8_t r = 0;
  EXPECT_EQ(port.Send(&b, 1), 0);
  EXPECT_EQ(port.Receive(&r, 1), 0);
  EXPECT_EQ(port.BytesAvailable(), 0);
  EXPECT_TRUE(prompt.boxes.empty());
  EXPECT_TRUE(pty.Read(1, 50).empty());
}

TEST_F(SerialPortTest, FlushOnAClosedChannelShowsOneBoxAndFails) {
  const std::function<bool(CSerialPort&)> flushes[] = {
      [](CSerialPort& p) { return p.FlushRx(); },
      [](CSerialPort& p) { return p.FlushTx(); }};
  for (const auto& flush : flushes) {
    ScriptedPrompt boxes;
    CSerialPort port(boxes);
    EXPECT_FALSE(flush(port));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text,
              "Channel not open! Cannot flush an unopened channel.");
    EXPECT_EQ(boxes.boxes[0].style, BoxStyle::Error);
  }
}

TEST_F(SerialPortTest, ReceiveTakesWhatArrivedAndNeverWaits) {
  CSerialPort port(prompt);
  ASSERT_EQ(port.OpenPath(pty.slave, 115200, 0), 1);
  uint8_t buf[8] = {};
  EXPECT_EQ(port.BytesAvailable(), 0);
  EXPECT_EQ(port.Receive(buf, sizeof buf), 0);  // empty: returns at once

  pty.Write({1, 2, 3, 4, 5});
  EXPECT_EQ(WaitAvailable(port, 5), 5);
  EXPECT_EQ(port.Receive(buf, 3), 3);
  EXPECT_EQ(port.BytesAvailable(), 2);
  EXPECT_EQ(port.Receive(buf + 3, 8), 2);
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(port.Receive(buf, sizeof buf), 0);

  pty.Write({9, 9});
  EXPECT_EQ(WaitAvailable(port, 2), 2);
  EXPECT_TRUE(port.FlushRx());
  EXPECT_EQ(port.BytesAvailable(), 0);
  EXPECT_EQ(port.Receive(buf, sizeof buf), 0);
}

TEST_F(SerialPortTest, TwoWiresLeaveAnEchoInTheQueue) {
  CSerialPort port(prompt, &log);
  ASSERT_EQ(port.OpenPath(pty.slave, 115200, 0), 1);
  const uint8_t b[] = {0x0A, 0x09};
  EXPECT_EQ(port.Send(b, 2), 2);
  EXPECT_EQ(pty.Read(2), (Bytes{0x0A, 0x09}));
  pty.Write({0x0A, 0x09});
  EXPECT_EQ(WaitAvailable(port, 2), 2);
  EXPECT_TRUE(log.events.empty());
}

// With one wire the far side hears its own line: a master that echoes
// (faithfully, not at all, or garbled) stands in for the wiring.
TEST_F(SerialPortTest, OneWireReadsBackTheEchoAndLogsAFaultyOne) {
  enum class Echo { Faithful, None, Garbled };
  const struct {
    Echo echo;
    const char* logged;  // nullptr: nothing logged
  } cases[] = {{Echo::Faithful, nullptr},
               {Echo::None, "incomplete"},
               {Echo::Garbled, "differs"}};
  const Bytes sent = {0x10, 0x20, 0x30, 0x40};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.echo));
    RecordingSink diag;
    CSerialPort port(prompt, &diag);
    ASSERT_EQ(port.OpenPath(pty.slave, 115200, 1), 1);
    Bytes heard;
    std::thread far([&] {
      heard = pty.Read(sent.size());
      Bytes back = heard;
      if (c.echo == Echo::Garbled) back[2] ^= 0xFF;
      if (c.echo != Echo::None)
        (void)!write(pty.master, back.data(), back.size());
    });
    EXPECT_EQ(port.Send(sent.data(), static_cast<int>(sent.size())),
              static_cast<int>(sent.size()));
    far.join();
    EXPECT_EQ(heard, sent);
    // The echo is gone from the receive queue.
    EXPECT_EQ(port.BytesAvailable(), 0);
    const auto lines = diag.Texts('L');
    if (c.logged == nullptr) {
      EXPECT_TRUE(diag.events.empty());
    } else {
      ASSERT_EQ(diag.events.size(), 1u);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
      EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "\r\n");
    }
  }
  EXPECT_TRUE(prompt.boxes.empty());
}

// The port keeps no clock of its own: the pause after a one-wire send is
// taken on the clock it is given.
TEST_F(SerialPortTest, OneWirePauseIsTakenOnThePortsClock) {
  FakeClock clock;
  CSerialPort port(prompt, nullptr, {}, clock);
  ASSERT_EQ(port.OpenPath(pty.slave, 115200, 1), 1);
  const Bytes sent = {0x01, 0x02, 0x03};
  std::thread far([&] {
    const Bytes heard = pty.Read(sent.size());
    (void)!write(pty.master, heard.data(), heard.size());
  });
  EXPECT_EQ(port.Send(sent.data(), static_cast<int>(sent.size())), 3);
  far.join();
  EXPECT_EQ(clock.slept, 100u);
}

TEST_F(SerialPortTest, SendToAReaderThatNeverReadsReturnsWithinItsBound) {
  // 38400 baud: 1 ms a byte. The master never reads, the pty fills up and
  // a send then ends with what it could write.
  CSerialPort port(prompt);
  ASSERT_EQ(port.OpenPath(pty.slave, 38400, 0), 1);
  Bytes block(1024, 0x55);
  int calls = 0, last = 0;
  do {
    last = port.Send(block.data(), static_cast<int>(block.size()));
  } while (last == static_cast<int>(block.size()) && ++calls < 1000);
  EXPECT_LT(calls, 1000) << "the pseudo-terminal never filled up";
  EXPECT_LT(last, static_cast<int>(block.size()));
  EXPECT_EQ(port.Send(block.data(), 16), 0);
  port.Close();

  // 115200: no time-out of its own, but still bounded for a gone reader.
  CSerialPort fast(prompt);
  ASSERT_EQ(fast.OpenPath(pty.slave, 115200, 0), 1);
  EXPECT_EQ(fast.Send(block.data(), 1), 0);
}

// A stop request ends a send that waits for the line, without a box: a
// send made while the job must stop writes nothing. While stops are held
// (a bootloader being written) a stop request lets the send go out and
// only an abort ends it.
TEST_F(SerialPortTest, StopRequestEndsASend) {
  CSerialPort port(prompt);
  ASSERT_EQ(port.OpenPath(pty.slave, 115200, 0), 1);
  std::atomic<int> request{kStopNone};
  StopGate gate(&request);
  port.SetStopGate(&gate);
  const Bytes row(64, 0x5A);
  struct Case {
    int level;
    bool held;
    bool goesOut;
  };
  for (const Case& c : {Case{kStopNone, false, true},
                        Case{kStopRequested, false, false},
                        Case{kStopRequested, true, true},
                        Case{kStopAbort, true, false}}) {
    SCOPED_TRACE(std::to_string(c.level) + (c.held ? " held" : ""));
    request = c.level;
    gate.Hold(c.held);
    const int sent = port.Send(row.data(), static_cast<int>(row.size()));
    EXPECT_EQ(sent, c.goesOut ? static_cast<int>(row.size()) : 0);
    EXPECT_EQ(pty.Read(row.size(), 200).size(), c.goesOut ? row.size() : 0u);
  }
  EXPECT_TRUE(prompt.boxes.empty());
}

TEST_F(SerialPortTest, FlushTxAndCloseNeverDropASentByte) {
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    CSerialPort port(prompt);
    ASSERT_EQ(port.OpenPath(pty.slave, 115200, 0), 1);
    const uint8_t b = static_cast<uint8_t>(i);
    ASSERT_EQ(port.Send(&b, 1), 1);
    if (i % 2 == 0) {
      EXPECT_TRUE(port.FlushTx());
    }
    port.Close();
    const Bytes got = pty.Read(1, 1000);
    if (got != Bytes{b}) ++lost;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(prompt.boxes.empty());
}

TEST_F(SerialPortTest, OpenErrorsKeepTheSystemsReason) {
  CSerialPort port(prompt);
  EXPECT_EQ(port.OpenPath("/dev/ttyQV_no_such_port", 9600, 0), 0);
  EXPECT_EQ(port.LastOpenErrno(), ENOENT);
  EXPECT_NE(port.LastError().find("/dev/ttyQV_no_such_port"), std::string::npos);
  EXPECT_NE(port.LastError().find(std::strerror(ENOENT)), std::string::npos);

  EXPECT_EQ(port.OpenPath("/dev/null", 9600, 0), 0);
  EXPECT_EQ(port.LastOpenErrno(), ENOTTY);

  // A port made for no device refuses Open.
  EXPECT_EQ(port.Open(9600, 0), 0);
  EXPECT_EQ(port.LastOpenErrno(), ENODEV);
  EXPECT_TRUE(prompt.boxes.empty());
}

// Runs `body` in a child process as a user without privileges: root drops
// to nobody (root passes every mode check and every exclusive flag), other
// users stay themselves. Gives the child's exit status (99: it could not
// drop privileges) and what the body wrote to `out`.
int RunUnprivileged(const std::function<int(std::string& out)>& body,
                    std::string& out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                           setuid(65534) != 0))
      _exit(99);
    std::string text;
    const int code = body(text);
    (void)!write(fds[1], text.data(), text.size());
    _exit(code);
  }
  close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The exclusive flag of a pseudo-terminal outlives its last close: a plain
// user must still be able to open the port again after a channel closed it
// (the job opens the same port several times in a row).
TEST_F(SerialPortTest, PlainUserReopensAfterClose) {
  ASSERT_EQ(chmod(pty.slave.c_str(), 0666), 0);
  std::string out;
  const int code = RunUnprivileged(
      [&](std::string& text) {
        for (int i = 0; i < 3; ++i) {
          CSerialPort port(SilentPrompt::Instance());
          const int baud = (i == 1) ? 12345 : 9600;  // 1: a failed Open
          if (port.OpenPath(pty.slave, baud, 0) != (i == 1 ? 0 : 1)) {
            text = std::to_string(i) + ": " + port.LastError();
            return 1;
          }
        }
        return 0;
      },
      out);
  EXPECT_EQ(code, 0) << out;
}

// A refused user is told who may use the device: the group that owns it
// only when its members may read and write it.
TEST(PortPermissionHintTest, NamesAGroupOnlyWhenItMayReadAndWrite) {
  const struct {
    unsigned mode;
    bool namesGroup;
    const char* says;
  } cases[] = {
      {0600, false, "only its owner 'root' may read and write it"},
      {0620, false, "only its owner 'root' may read and write it"},
      {0640, false, "only its owner 'root' may read and write it"},
      {0660, true, "sudo usermod -aG dialout $USER"},
      {0666, true, "sudo usermod -aG dialout $USER"},
      {0606, false, "every user read and write it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string hint = PortPermissionHint(c.mode, "root", "dialout");
    EXPECT_NE(hint.find(c.says), std::string::npos) << hint;
    EXPECT_EQ(hint.find("'dialout'") != std::string::npos, c.namesGroup)
        << hint;
    EXPECT_EQ(hint.find("usermod") != std::string::npos, c.namesGroup)
        << hint;
  }
}

// Through a real refused open: a pseudo-terminal's slave (mode 0620, group
// tty may only write) is the owner's alone.
TEST_F(SerialPortTest, PermissionErrorSaysWhoMayUseThePort) {
  struct stat st {};
  ASSERT_EQ(stat(pty.slave.c_str(), &st), 0);
  const passwd* pw = getpwuid(st.st_uid);
  const std::string ownerName =
      pw != nullptr ? pw->pw_name : "uid " + std::to_string(st.st_uid);
  // Root's child runs as nobody, for whom the slave's mode 0620 is closed;
  // a plain user owns the slave and has to take the modes away.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(pty.slave.c_str(), 0), 0);
  }
  std::string msg;
  const int code = RunUnprivileged(
      [&](std::string& text) {
        CSerialPort port(SilentPrompt::Instance());
        const int opened = port.OpenPath(pty.slave, 9600, 0);
        text = std::to_string(port.LastOpenErrno()) + "\n" + port.LastError();
        return opened == 0 ? 0 : 1;
      },
      msg);
  ASSERT_NE(code, 99) << "could not drop privileges";
  EXPECT_EQ(code, 0) << "the port opened without permission";
  EXPECT_EQ(msg.substr(0, msg.find('\n')), std::to_string(EACCES));
  EXPECT_NE(msg.find(std::strerror(EACCES)), std::string::npos) << msg;
  EXPECT_NE(msg.find("only its owner '" + ownerName + "'"), std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("usermod"), std::string::npos) << msg;
}

}  // namespace
