// The process log's file on Windows: records appended byte for byte, the
// lock between writers, the state folder and the installed copy's marker.
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "output/log_file.h"
#include "output/process_log.h"

namespace {

// One folder per test process under the system temp path, named with the process ID so parallel
// runs keep apart; CreateDirectoryA fails once the folder exists, and that result is ignored, so
// each call returns the same folder.
std::string TempFolder() {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  std::string dir = std::string(base) + "qv_log_file_win_" +
                    std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

// Opened in binary mode so the bytes come back as written: no CR LF turned into LF and no end at a
// 0x1A.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LogFileWin, RecordsAreAppendedByteForByte) {
  const std::string path = TempFolder() + "\\bytes.log";
  // Removes what an earlier run left, so the comparison below sees only this test's records.
  DeleteFileA(path.c_str());
  // A Ctrl-Z, a lone "\n" and a status line's "\r\n": none is turned into
  // anything else, nothing stops at the Ctrl-Z.
  const std::string a = std::string("A\x1A") + "x\n", b = "B \r\n";
  ASSERT_EQ(AppendToLog(path, true, a, std::chrono::milliseconds(100)),
            LogAppend::Written);
  ASSERT_EQ(AppendToLog(path, true, b, std::chrono::milliseconds(100)),
            LogAppend::Written);
  EXPECT_EQ(Contents(path), a + b);
  DeleteFileA(path.c_str());
}

TEST(LogFileWin, AWriterHoldingTheLockPastTheBoundCostsTheRecord) {
  const std::string path = TempFolder() + "\\locked.log";
  DeleteFileA(path.c_str());
  ASSERT_EQ(AppendToLog(path, false, "first ", std::chrono::milliseconds(100)),
            LogAppend::Written);
  // The share flags let AppendToLog still open the file while this second handle holds it.
  HANDLE other = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  // An exclusive lock over the whole range (offset 0, length MAXDWORD:MAXDWORD); no other handle
  // holds one yet, so it is granted at once.
  ASSERT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at));
  // The 50 ms bound runs out under the held lock, so "lost " is never written, as the final
  // contents show.
  EXPECT_EQ(AppendToLog(path, false, "lost ", std::chrono::milliseconds(50)),
            LogAppend::Locked);
  // The unlock names the same offset and length as the lock.
  UnlockFileEx(other, 0, MAXDWORD, MAXDWORD, &at);
  CloseHandle(other);
  EXPECT_EQ(AppendToLog(path, false, "second ", std::chrono::milliseconds(100)),
            LogAppend::Written);
  EXPECT_EQ(Contents(path), "first second ");
  DeleteFileA(path.c_str());
}

TEST(LogFileWin, TheStateFolderIsUnderLocalAppData) {
  LogPlaces places;
  places.localAppData = "C:\\Users\\tech\\AppData\\Local";
  places.xdgStateHome = "/ignored";  // a POSIX variable means nothing here
  EXPECT_EQ(StateLogFolder(places), "C:\\Users\\tech\\AppData\\Local\\Quorvel");
  // With no LocalAppData there is no state folder, even with xdgStateHome set.
  places.localAppData.clear();
  EXPECT_EQ(StateLogFolder(places), "");
  EXPECT_EQ(JoinPath("C:\\dir", "ProcssLog.log"), "C:\\dir\\ProcssLog.log");
  // A folder that already ends in a backslash gets no second one.
  EXPECT_EQ(JoinPath("C:\\", "ProcssLog.log"), "C:\\ProcssLog.log");
}

TEST(LogFileWin, ACopyMarkedByItsInstallerIsAnInstalledOne) {
  const std::string dir = TempFolder() + "\\copy";
  CreateDirectoryA(dir.c_str(), nullptr);
  const std::string marker = dir + "\\Quorvel.installed";
  DeleteFileA(marker.c_str());
  EXPECT_FALSE(IsInstalledCopy(dir));
  std::ofstream(marker, std::ios::binary).put('\n');
  EXPECT_TRUE(IsInstalledCopy(dir));
  DeleteFileA(marker.c_str());
  RemoveDirectoryA(dir.c_str());
}

TEST(LogFileWin, TheExecutablesFolderIsFound) {
  std::string dir;
  ASSERT_TRUE(FindExecutableDirectory(dir));
  char module[MAX_PATH];
  GetModuleFileNameA(nullptr, module, MAX_PATH);
  const std::string path(module);
  // The expected folder is the module path up to its last backslash, without a trailing separator.
  EXPECT_EQ(dir, path.substr(0, path.find_last_of('\\')));
}

}  // namespace
