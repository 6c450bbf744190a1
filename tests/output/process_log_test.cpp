#include "output/process_log.h"
#include "output/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_records.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProcessLogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = (dir / "ProcssLog.log").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Read() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& content) const {
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path dir;
  std::string path;
};

// Seconds since the epoch of a "%Y-%m-%d (%H:%M:%S)" local time.
std::time_t ParseStamp(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y-%m-%d (%H:%M:%S)");
  tm.tm_isdst = -1;
  return in.fail() ? static_cast<std::time_t>(-1) : std::mktime(&tm);
}

TEST_F(ProcessLogTest, CreatesTheFileAndAppendsRecordsInTheirLayout) {
  const std::time_t before = std::time(nullptr);
  WriteProcessLog(path, "[Message] : A\r\n");
  WriteProcessLog(path, "B\r\n");
  WriteProcessLog(path, "no line end");
  const std::time_t after = std::time(nullptr);

  const std::string stamp = R"((\d{4}-\d{2}-\d{2} \(\d{2}:\d{2}:\d{2}\)))";
  const std::regex layout(stamp + " >> \\[Message\\] : A\r\n " + stamp +
                          " >> B\r\n " + stamp + " >> no line end ");
  std::smatch m;
  const std::string log = Read();
  ASSERT_TRUE(std::regex_match(log, m, layout)) << log;
  for (int i = 1; i <= 3; ++i) {
    const std::time_t t = ParseStamp(m[i].str());
    EXPECT_GE(t, before - 1) << m[i].str();
    EXPECT_LE(t, after + 1) << m[i].str();
  }
}

TEST_F(ProcessLogTest, NeverEmptiesAnExistingLog) {
  Write("earlier run\r\n ");
  WriteProcessLog(path, "next\r\n");
  const std::string log = Read();
  EXPECT_EQ(log.rfind("earlier run\r\n ", 0), 0u) << log;
  EXPECT_NE(log.find(" >> next\r\n "), std::string::npos) << log;
}

// A holder that keeps the file locked past the wait's bound (1 s) costs
// the record.
TEST_F(ProcessLogTest, DropsTheRecordWhileAnotherHolderLocksTheFile) {
  Write("kept");
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  WriteProcessLog(path, "lost\r\n");
  EXPECT_EQ(Read(), "kept");
  ::close(fd);
  WriteProcessLog(path, "written\r\n");
  EXPECT_NE(Read().find(" >> written\r\n "), std::string::npos);
}

TEST_F(ProcessLogTest, DropsTheRecordWhenTheFileCannotBeCreated) {
  const std::string missing = (dir / "no_such_dir" / "ProcssLog.log").string();
  WriteProcessLog(missing, "lost\r\n");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(dir / "no_such_dir"));
}

TEST_F(ProcessLogTest, TwoThreadsLoseNoRecord) {
  constexpr int kEach = 2000;
  auto writer = [this](char tag) {
    for (int i = 0; i < kEach; ++i) WriteProcessLog(path, std::string(1, tag));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  const std::string log = Read();
  const std::regex record(
      R"(\d{4}-\d{2}-\d{2} \(\d{2}:\d{2}:\d{2}\) >> ([ab]) )");
  int count[2] = {0, 0};
  for (std::sregex_iterator it(log.begin(), log.end(), record), end; it != end;
       ++it) {
    ++count[(*it)[1].str()[0] - 'a'];
  }
  EXPECT_EQ(count[0], kEach);
  EXPECT_EQ(count[1], kEach);
  // Records are whole: nothing but records in the file.
  EXPECT_EQ(std::regex_replace(log, record, ""), "");
}

// Six programs sharing one log, one of them holding it while the others
// write: every record of every writer is in the log, whole.
TEST_F(ProcessLogTest, SixWritersLoseNoRecord) {
  constexpr int kWriters = 6;
  constexpr int kEach = 20;
  // The lock as a writer of another program holds it, while the writers
  // start; taken once a record of this process has gone through.
  WriteProcessLog(path, "first");
  const int holder = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(holder);  // the lock is the holder's, not the writers'
      for (int i = 0; i < kEach; ++i) {
        WriteProcessLog(path, "w" + std::to_string(w) + "." + std::to_string(i));
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(holder);
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> texts = LogRecordTexts(Read());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "first");
  texts.erase(texts.begin());
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      expected.push_back("w" + std::to_string(w) + "." + std::to_string(i));
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);
}

// A log the program chose itself is not followed through a symbolic link
// (one placed by another user in a program folder others can write, which
// would make the program append to a file of that user's choosing), nor
// written through a second name (a hard link) of another file. A log named
// by the user is the user's choice: a link there is followed.
TEST_F(ProcessLogTest, ChosenLogIsNotFollowedThroughALink) {
  const std::string d = dir.string();
  const std::string victim = d + "/victim";
  std::ofstream(victim) << "secret";
  fs::create_directories(dir / "exe");
  ASSERT_EQ(::symlink(victim.c_str(), (d + "/exe/ProcssLog.log").c_str()), 0);

  // A link in place when the log is chosen: the state folder is used.
  const std::string chosen =
      ChooseLogFilePath({d + "/exe", d + "/state", d + "/home"});
  EXPECT_EQ(chosen, d + "/state/quorvel/ProcssLog.log");
  WriteProcessLog(d + "/exe/ProcssLog.log", "through the link\r\n");

  // A link or a hard link put in place of a chosen log afterwards.
  fs::create_directories(dir / "later");
  const std::string later =
      ChooseLogFilePath({d + "/later", d + "/state", d + "/home"});
  ASSERT_EQ(later, d + "/later/ProcssLog.log");
  fs::remove(later);
  ASSERT_EQ(::symlink(victim.c_str(), later.c_str()), 0);
  WriteProcessLog(later, "through a later link\r\n");
  EXPECT_FALSE(CanAppendLog(later));
  fs::remove(later);
  ASSERT_EQ(::link(victim.c_str(), later.c_str()), 0);
  WriteProcessLog(later, "through a hard link\r\n");
  EXPECT_EQ(ReadFile(victim), "secret");
  EXPECT_TRUE(fs::is_symlink(d + "/exe/ProcssLog.log"));

  // A log named by the user.
  const std::string mine = d + "/mine.log";
  ASSERT_EQ(::symlink("later/../mine-target.log", mine.c_str()), 0);
  WriteProcessLog(mine, "followed\r\n");
  EXPECT_NE(ReadFile(d + "/mine-target.log").find(" >> followed\r\n "),
            std::string::npos);
}

TEST(ProcessLogPath, IsTheLogBesideTheRunningProgram) {
  const fs::path exe = fs::canonical("/proc/self/exe");
  EXPECT_EQ(ExecutableDirectory(), exe.parent_path().string());
  EXPECT_EQ(fs::path(ExecutableDirectory()),
            fs::canonical(fs::path(QV_BINARY_DIR) / "tests"));
  EXPECT_EQ(DefaultLogFilePath(),
            exe.parent_path().string() + "/ProcssLog.log");
}

// Where the log goes when no path is given. The executable's folder is made
// unusable without relying on permissions (the tests may run as root): a
// folder below a regular file, or a folder whose ProcssLog.log is a folder.
TEST_F(ProcessLogTest, GoesToTheStateFolderWhenTheExecutablesCannotBeWritten) {
  std::ofstream(dir / "file") << "x";
  fs::create_directories(dir / "exe" / "ProcssLog.log");
  fs::create_directories(dir / "usable");
  const std::string d = dir.string();
  const std::string file = d + "/file";
  struct Case {
    const char* name;
    LogPlaces places;
    std::string chosen;  // "" no log at all
    std::vector<std::string> tried;
  };
  const std::vector<Case> cases = {
      {"executable's folder", {d + "/usable", d + "/state", d + "/home"},
       d + "/usable/ProcssLog.log", {d + "/usable/ProcssLog.log"}},
      {"below a file: XDG_STATE_HOME", {file + "/sub", d + "/state", d + "/home"},
       d + "/state/quorvel/ProcssLog.log",
       {file + "/sub/ProcssLog.log", d + "/state/quorvel/ProcssLog.log"}},
      {"log is a folder: XDG_STATE_HOME", {d + "/exe", d + "/state", ""},
       d + "/state/quorvel/ProcssLog.log",
       {d + "/exe/ProcssLog.log", d + "/state/quorvel/ProcssLog.log"}},
      {"no XDG_STATE_HOME: home", {file + "/sub", "", d + "/home"},
       d + "/home/.local/state/quorvel/ProcssLog.log",
       {file + "/sub/ProcssLog.log", d + "/home/.local/state/quorvel/ProcssLog.log"}},
      {"relative XDG_STATE_HOME is ignored", {file + "/sub", "state", d + "/home"},
       d + "/home/.local/state/quorvel/ProcssLog.log",
       {file + "/sub/ProcssLog.log", d + "/home/.local/state/quorvel/ProcssLog.log"}},
      {"nowhere", {file + "/sub", file + "/state", d + "/home"}, "",
       {file + "/sub/ProcssLog.log", file + "/state/quorvel/ProcssLog.log"}},
      {"nowhere, no home", {file + "/sub", "", ""}, "", {file + "/sub/ProcssLog.log"}},
      {"installed copy: never beside it", {d + "/usable", d + "/state", d + "/home", true},
       d + "/state/quorvel/ProcssLog.log", {d + "/state/quorvel/ProcssLog.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "state");
    fs::remove_all(dir / "home");
    std::vector<std::string> tried;
    const std::string chosen = ChooseLogFilePath(c.places, &tried);
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(tried, c.tried);
    if (chosen.empty()) continue;
    // The log is usable at once, and a folder made for it is private.
    WriteProcessLog(chosen, "here\r\n");
    EXPECT_NE(ReadFile(chosen).find(" >> here\r\n "), std::string::npos);
    if (chosen.find("/quorvel/") != std::string::npos) {
      const auto perms = fs::status(fs::path(chosen).parent_path()).permissions();
      EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
    }
  }
  EXPECT_EQ(ReadFile(file), "x");
}

TEST(InstalledCopy, IsOneUnderTheSystemsPrefixes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/bin", true},          {"/usr/local/bin", true},
      {"/opt/quorvel/bin", true},  {"/usr", true},
      {"/home/tech/quorvel", false}, {"/usrlocal/bin", false},
      {"/work/build/default/src/cli", false}, {"/optical", false},
  };
  for (const auto& [dir, installed] : cases) EXPECT_EQ(IsInstalledCopy(dir), installed) << dir;
}

TEST_F(ProcessLogTest, CanAppendCreatesTheFileButNoFolder) {
  std::ofstream(dir / "file") << "kept";
  struct Case {
    std::string path;
    bool ok;
    int error;
  };
  const std::vector<Case> cases = {
      {(dir / "new.log").string(), true, 0},
      {(dir / "file").string(), true, 0},
      {(dir / "missing" / "x.log").string(), false, ENOENT},
      {(dir / "file" / "x.log").string(), false, ENOTDIR},
      {dir.string(), false, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int error = 0;
    EXPECT_EQ(CanAppendLog(c.path, &error), c.ok);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "new.log"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(ReadFile((dir / "file").string()), "kept");
}

}  // namespace
