// The job's claim on its port, on pseudo-terminals: a second claim on the
// same device is refused at once while the first is held, whatever name it
// uses, the job's own channel openings are not refused, and the device's
// line settings come back when the claim is released.
#include "serial/port_claim.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes.h"
#include "serial/serial_port.h"

namespace fs = std::filesystem;

namespace {

// This program's name in full, as it was started (the kernel's own name
// for it is cut at 15 characters, and this program's name is longer).
std::string OwnName() { return program_invocation_short_name; }

class PortClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_claim_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The lock files go to a runtime folder of this test alone.
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) oldRuntime_ = old;
    hadRuntime_ = old != nullptr;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);

    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = ptsname(master_);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (hadRuntime_) {
      setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(dir_);
  }

  std::string dir_;
  std::string oldRuntime_;
  bool hadRuntime_ = false;
  int master_ = -1;
  std::string slave_;
};

TEST_F(PortClaimTest, SecondClaimRefusedWhileHeldByAnyNameOfTheDevice) {
  // The holder is named in full, beyond the kernel's 15 characters.
  ASSERT_GT(OwnName().size(), 15u) << OwnName();
  const std::string link = dir_ + "/ttyV0";
  ASSERT_EQ(symlink(slave_.c_str(), link.c_str()), 0);
  EXPECT_EQ(PortClaim::LockFilePath(link), PortClaim::LockFilePath(slave_));

  for (const std::string& other : {slave_, link}) {
    SCOPED_TRACE(other);
    PortClaim first, second;
    std::string reason;
    ASSERT_EQ(first.Take(slave_, reason), PortClaim::Result::Held) << reason;
    EXPECT_EQ(reason, "");

    EXPECT_EQ(second.Take(other, reason), PortClaim::Result::Busy);
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(reason, other + ": the port is in use by another program (" +
                          OwnName() + ", pid " + std::to_string(getpid()) +
                          ").");

    // The job's own channels open the device as before.
    ScriptedPrompt prompt;
    CSerialPort port(prompt);
    EXPECT_EQ(port.OpenPath(other, 115200, 0), 1) << port.LastError();
    port.Close();

    first.Release();
    EXPECT_EQ(second.Take(other, reason), PortClaim::Result::Held) << reason;
  }

  // The lock folder and file are this user's alone.
  struct stat st {};
  const std::string lock = PortClaim::LockFilePath(slave_);
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(lock).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(lock).parent_path(), fs::path(dir_) / "quorvel");
}

// A job run by a user whose lock folder (/tmp/quorvel-<uid>, as there is
// no runtime folder for a service or cron) another user made first: the
// claim is taken all the same, and it keeps other jobs off the port, the
// other user's and this user's alike. Played as the super-user, with the
// job in a child process that runs as an ordinary user.
TEST_F(PortClaimTest, AnotherUsersLockFolderDoesNotStopTheClaim) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs the super-user to make another user's folder and "
                    "to run as a third user";
  }
  const uid_t user = 61000 + static_cast<uid_t>(getpid() % 1000);
  const uid_t other = user + 1;
  const std::string folder = "/tmp/quorvel-" + std::to_string(user);
  fs::remove_all(folder);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), other, other), 0);
  ASSERT_EQ(chmod(slave_.c_str(), 0666), 0);

  // The user's job in a child: takes the claim, says what became of it
  // ('H' held, 'B' busy, 'U' unlocked, 'F' failed, 'x' set-up failed),
  // holds it until told, then ends.
  struct Job {
    pid_t pid = -1;
    int says = -1, told = -1;
  };
  auto start = [&](Job& job) {
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    job.pid = fork();
    ASSERT_GE(job.pid, 0);
    if (job.pid == 0) {
      close(up[0]);
      close(down[1]);
      char result = 'x';
      unsetenv("XDG_RUNTIME_DIR");
      if (setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
          setresuid(user, user, user) == 0) {
        PortClaim claim;
        std::string reason;
        switch (claim.Take(slave_, reason)) {
          case PortClaim::Result::Held: result = 'H'; break;
          case PortClaim::Result::Busy: result = 'B'; break;
          case PortClaim::Result::Unlocked: result = 'U'; break;
          case PortClaim::Result::Failed: result = 'F'; break;
        }
        if (write(up[1], &result, 1) != 1) _exit(1);
        char go;
        if (read(down[0], &go, 1) < 0) _exit(1);
        claim.Release();
        _exit(0);
      }
      if (write(up[1], &result, 1) != 1) _exit(1);
      _exit(1);
    }
    close(up[1]);
    close(down[0]);
    job.says = up[0];
    job.told = down[1];
  };
  auto result = [](Job& job) {
    char c = '?';
    return read(job.says, &c, 1) == 1 ? c : '?';
  };
  auto end = [](Job& job) {
    const char go = 'g';
    EXPECT_EQ(write(job.told, &go, 1), 1);
    int status = 0;
    EXPECT_EQ(waitpid(job.pid, &status, 0), job.pid);
    close(job.says);
    close(job.told);
  };

  // The user's job holds the port: another job is refused.
  Job job;
  start(job);
  EXPECT_EQ(result(job), 'H');
  PortClaim second;
  std::string reason;
  EXPECT_EQ(second.Take(slave_, reason), PortClaim::Result::Busy);
  EXPECT_EQ(reason, slave_ + ": the port is in use by another program.");
  end(job);
  EXPECT_EQ(second.Take(slave_, reason), PortClaim::Result::Held) << reason;

  // Another job holds the port: the user's job is refused.
  Job late;
  start(late);
  EXPECT_EQ(result(late), 'B');
  end(late);
  second.Release();

  // The other user's folder is left as it was.
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other);
  fs::remove_all(folder);
}

TEST_F(PortClaimTest, MissingDeviceIsLeftToThePortTest) {
  PortClaim claim;
  std::string reason = "stale";
  EXPECT_EQ(claim.Take(dir_ + "/no-such-tty", reason),
            PortClaim::Result::Unlocked);
  EXPECT_EQ(reason, "");
  EXPECT_FALSE(claim.Held());
}

TEST_F(PortClaimTest, LineSettingsAsFoundComeBackOnRelease) {
  // A terminal as a shell leaves it: canonical input with echo, output
  // post-processing, 9600 baud.
  const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(fd, &before), 0);
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_oflag |= OPOST | ONLCR;
  before.c_iflag |= ICRNL | IXON;
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(fd, &before), 0);

  PortClaim claim;
  std::string reason;
  ASSERT_EQ(claim.Take(slave_, reason), PortClaim::Result::Held) << reason;
  ScriptedPrompt prompt;
  CSerialPort port(prompt);
  ASSERT_EQ(port.OpenPath(slave_, 115200, 0), 1);
  port.Close();
  termios raw{};
  ASSERT_EQ(tcgetattr(fd, &raw), 0);
  ASSERT_EQ(raw.c_lflag & ICANON, 0u);  // the channel made it raw

  claim.Release();
  termios after{};
  ASSERT_EQ(tcgetattr(fd, &after), 0);
  close(fd);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  for (int i = 0; i < NCCS; ++i) EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << i;
}

}  // namespace
