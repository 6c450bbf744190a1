// The process log under faults: a log that cannot be opened, a full disk
// (a file size limit in a child process, with SIGXFSZ ignored), a log held
// locked by another process past the wait's bound. The record is dropped,
// nothing already in the log is lost, and the download with its display
// goes on unaffected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/process_log.h"
#include "files.h"
#include "vtarget_process.h"
#include "temp_dir.h"

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` in a child process whose files may grow to `limit` bytes and
// which ignores SIGXFSZ, so that a write past the limit fails with EFBIG as
// on a full disk; returns the child's exit status (128 + signal if killed).
int InChildWithFileLimit(rlim_t limit, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(125);
    body();
    _exit(0);
  }
  return WaitExit(pid);
}

// Earlier records, as a log from previous runs holds them.
std::string EarlierRecords(size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    s += "2026-12-01 (08:00:00) >> [Message] : Successfully Done !!\r\n ";
  }
  return s;
}

// A process that holds the log locked until told to let go.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
      const char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      if (read(release[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 'n';
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~LockHolder() { Release(); }
  bool Locked() const { return locked_; }
  void Release() {
    if (pid_ <= 0) return;
    const char c = 'x';
    if (write(release_, &c, 1) != 1) kill(pid_, SIGTERM);
    close(release_);
    WaitExit(pid_);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int release_ = -1;
  bool locked_ = false;
};

// ---- the writer on its own -------------------------------------------------

TEST(ProcessLogFaults, FullDiskKeepsEverythingAlreadyLogged) {
  TempDir dir;
  const std::string log = dir.Path() + "/ProcssLog.log";
  const std::string before = EarlierRecords(1000);
  WriteFile(log, before);
  const rlim_t limit = before.size() + 150;

  const int status = InChildWithFileLimit(limit, [&] {
    for (int i = 0; i < 20; ++i) {
      WriteProcessLog(log, "[Message] : Reading Target Data..\r\n");
    }
  });
  EXPECT_EQ(status, 0) << "the writer must survive a full disk";

  const std::string after = ReadFile(log);
  EXPECT_EQ(after.compare(0, before.size(), before), 0) << "earlier records lost";
  EXPECT_GT(after.size(), before.size());  // records went in until it was full
  EXPECT_LE(after.size(), limit);

  // Space again: the next record is appended after what is there.
  WriteProcessLog(log, "after\r\n");
  const std::string later = ReadFile(log);
  EXPECT_EQ(later.compare(0, after.size(), after), 0);
  EXPECT_EQ(later.substr(later.size() - 8), "after\r\n ");
}

TEST(ProcessLogFaults, LogLockedByAnotherProcessDropsTheRecordOnly) {
  TempDir dir;
  const std::string log = dir.Path() + "/ProcssLog.log";
  const std::string before = EarlierRecords(300);
  WriteFile(log, before);
  {
    LockHolder holder(log);
    ASSERT_TRUE(holder.Locked());
    WriteProcessLog(log, "dropped\r\n");  // after waiting its bound (1 s)
    EXPECT_EQ(ReadFile(log), before);
  }
  WriteProcessLog(log, "kept\r\n");
  const std::string after = ReadFile(log);
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  EXPECT_EQ(after.find("dropped"), std::string::npos);
  EXPECT_EQ(after.substr(after.size() - 7), "kept\r\n ");
}

TEST(ProcessLogFaults, UnopenablePathsDropTheRecordQuietly) {
  TempDir dir;
  const std::string file = dir.Path() + "/plain";
  WriteFile(file, "x");
  const std::vector<std::string> paths = {
      dir.Path(),                          // a directory
      dir.Path() + "/missing/ProcssLog.log",  // in a directory that is not there
      file + "/ProcssLog.log",           // below a plain file
  };
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    WriteProcessLog(p, "[Message] : Found target device...\r\n");
    EXPECT_FALSE(std::filesystem::is_regular_file(p));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/missing"));
  EXPECT_EQ(ReadFile(file), "x");
}

// ---- a whole download ------------------------------------------------------

// `quorvel-flash program` against the virtual target program, with the log
// in trouble. The display (standard output) must be exactly that of a run
// with a healthy log, and the download must succeed.
class DownloadWithLogFaults : public ::testing::Test {
 protected:
  DownloadWithLogFaults() {
    pty_ = target_.Start(dir_.Path(), {"--device", "S3F828B", "--reset-delay", "500"});
  }

  // Runs the download with the log at `log`; `limit` (0: none) caps the
  // size of every file the program writes, SIGXFSZ ignored.
  int Flash(const std::string& log, rlim_t limit = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (limit != 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit r{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(125);
      }
      const int i = open("/dev/null", O_RDONLY);
      const int o = open(Out().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(Err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (i < 0 || o < 0 || e < 0) _exit(126);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      const std::string port = "QUORVEL_COM4=" + pty_;
      putenv(const_cast<char*>(port.c_str()));
      execl(QV_FLASH_EXE, QV_FLASH_EXE, "program",
            QV_SOURCE_DIR "/examples/sample-sam.bin", "--log", log.c_str(),
            "--no", "--port", "COM4", static_cast<char*>(nullptr));
      _exit(127);
    }
    return WaitExit(pid);
  }

  std::string Out() const { return dir_.Path() + "/out"; }
  std::string Err() const { return dir_.Path() + "/err"; }

  TempDir dir_;
  VtargetProcess target_;
  std::string pty_;
};

TEST_F(DownloadWithLogFaults, DisplayAndResultDoNotDependOnTheLog) {
  ASSERT_FALSE(pty_.empty());
  const std::string good = dir_.Path() + "/good.log";
  ASSERT_EQ(Flash(good), 0);
  const std::string display = ReadFile(Out());
  ASSERT_NE(display.find("[Message] : Successfully Done !!\n"),
            std::string::npos);
  ASSERT_NE(ReadFile(good).find("Flash Program Success! \r\n"),
            std::string::npos);

  const std::string earlier = EarlierRecords(4000);
  struct Case {
    const char* name;
    std::string log;
    std::function<void()> prepare;
    rlim_t limit;
    bool keepsEarlier;  // the file holds earlier records that must survive
  };
  const std::string full = dir_.Path() + "/full.log";
  const std::string locked = dir_.Path() + "/locked.log";
  // (A --log that cannot be opened at all is refused before the job
  // starts: CliTest.UnwritableLogIsAUsageErrorBeforeThePortIsTouched.)
  const std::vector<Case> cases = {
      {"full disk", full, [&] { WriteFile(full, earlier); },
       static_cast<rlim_t>(earlier.size() + 200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(Flash(c.log, c.limit), 0);
    EXPECT_EQ(ReadFile(Out()), display);
    EXPECT_EQ(ReadFile(Err()), "");
    if (c.keepsEarlier) {
      const std::string now = ReadFile(c.log);
      EXPECT_EQ(now.compare(0, earlier.size(), earlier), 0);
      EXPECT_LE(now.size(), c.limit);
    }
  }

  // Held locked by another process for the whole download: every record
  // is dropped, the earlier ones stay.
  WriteFile(locked, earlier);
  LockHolder holder(locked);
  ASSERT_TRUE(holder.Locked());
  EXPECT_EQ(Flash(locked), 0);
  EXPECT_EQ(ReadFile(Out()), display);
  EXPECT_EQ(ReadFile(locked), earlier);
}

}  // namespace
