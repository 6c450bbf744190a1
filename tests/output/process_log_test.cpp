#include "output/process_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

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

TEST(ProcessLogPath, IsTheLogBesideTheRunningProgram) {
  const fs::path exe = fs::canonical("/proc/self/exe");
  EXPECT_EQ(ExecutableDirectory(), exe.parent_path().string());
  EXPECT_EQ(fs::path(ExecutableDirectory()),
            fs::canonical(fs::path(QV_BINARY_DIR) / "tests"));
  EXPECT_EQ(DefaultLogFilePath(),
            exe.parent_path().string() + "/ProcssLog.log");
}

}  // namespace
