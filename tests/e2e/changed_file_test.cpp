// A firmware file changed under a running `quorvel-flash program`, end to
// end over a pseudo-terminal against the virtual target program: the file
// is cut, grown or replaced while the bootloader rows are written, and the
// application pass that follows must program the text that was checked
// before the first preamble.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "download/firmware_file.h"
#include "files.h"
#include "hex_text.h"
#include "sample_images.h"
#include "temp_dir.h"
#include "vtarget_process.h"

namespace {

class ChangedFileTest : public ::testing::Test {
 protected:
  // One download with a bootloader pass (the target's bootloader is 2.0,
  // the table registers 2.5); `change` runs once the first row write of
  // the bootloader pass has begun. Returns the exit status; the target's
  // memory is left in dir/<dumpName>.
  int Download(const std::string& dumpName,
               const std::function<void()>& change) {
    VtargetProcess target;
    // Each row takes 200 ms to write: the bootloader's rows take seconds,
    // far longer than the test needs to notice them and change the file.
    const std::string pty = target.Start(
        dir_.Path(), {"--reset-delay", "300", "--boot-version", "2000",
                      "--write-time", "200", "--dump",
                      dir_.Path() + "/" + dumpName});
    EXPECT_FALSE(pty.empty());
    // The last run's output is not this one's.
    std::remove(Out().c_str());
    const pid_t pid = SpawnProcess(
        {QV_FLASH_EXE, "program", firmware_, "--port", pty, "--yes", "--log",
         dir_.Path() + "/ProcssLog.log"},
        {"QUORVEL_TEST_BOOTLOADERS=1"}, "/dev/null", Out(), Err());
    if (change) {
      // The bootloader pass says "Start Firmware upgrade" before its first
      // row; the application pass says it again seconds later.
      bool seen = false;
      for (int i = 0; i < 600 && !seen; ++i) {
        seen = ReadFile(Out()).find("[Message] : Start Firmware upgrade") !=
               std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(seen) << ReadFile(Out());
      EXPECT_NE(ReadFile(Out()).find("BootLoader Firmware Download"),
                std::string::npos);
      change();
      // Changed while the bootloader was still being written.
      EXPECT_EQ(ReadFile(Out()).find("Boot Loader Download Complete"),
                std::string::npos);
    }
    const int status = WaitExit(pid);
    target.Stop();
    return status;
  }

  std::string Out() const { return dir_.Path() + "/out"; }
  std::string Err() const { return dir_.Path() + "/err"; }

  TempDir dir_;
  const std::string firmware_ = dir_.Path() + "/app.bin";
};

TEST_F(ChangedFileTest, ApplicationPassProgramsTheTextCheckedAtTheStart) {
  const std::string original = ReadFile(QV_SOURCE_DIR "/examples/sample-pic.bin");
  ASSERT_FALSE(original.empty());
  std::string text(original.size(), '\0');
  ScrambleBytes(reinterpret_cast<const uint8_t*>(original.data()),
                reinterpret_cast<uint8_t*>(text.data()), original.size());
  const size_t end = text.rfind(':');
  ASSERT_NE(end, std::string::npos);
  // A record the original does not hold, in a program row of its own.
  const std::string grown = text.substr(0, end) +
                            HexRecord(0, 0x9000, {0x11, 0x22, 0x33, 0x00}) +
                            text.substr(end);
  // Another application of the same product.
  const std::string other = PicAppHex({.product = 13500, .appVersion = 2600});

  dir_.Raw("app.bin", original);
  ASSERT_EQ(Download("base.hex", nullptr), 0) << ReadFile(Out());
  const std::string expected = ReadFile(dir_.Path() + "/base.hex");
  ASSERT_FALSE(expected.empty());

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"cut to 9000 bytes",
       [&] { ASSERT_EQ(::truncate(firmware_.c_str(), 9000), 0); }},
      {"grown in place", [&] { dir_.Bin("app.bin", grown); }},
      {"replaced by another file",
       [&] {
         std::filesystem::rename(dir_.Bin("new.bin", other), firmware_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Raw("app.bin", original);
    EXPECT_EQ(Download("changed.hex", c.change), 0) << ReadFile(Out());
    const std::string out = ReadFile(Out());
    EXPECT_NE(out.find("[Message] : Boot Loader Download Complete"),
              std::string::npos);
    EXPECT_NE(out.find("[Message] : Successfully Done !!"), std::string::npos);
    // The target holds what the unchanged file gives it.
    EXPECT_TRUE(ReadFile(dir_.Path() + "/changed.hex") == expected);
  }
}

}  // namespace
