// The adapter disappears in the middle of programming: the virtual target
// program stops answering and closes its pseudo-terminal, so the serial
// device goes away under the open port. The job must end with the row
// failure (no success, no restart), and release the port: no descriptor of
// it stays open. Through ser2net the device goes away on the server, which
// then drops the connection: the job must end the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/download_job.h"
#include "fakes.h"
#include "pty_job.h"
#include "vtarget_process.h"
#include "ser2net_process.h"
#include "temp_dir.h"

namespace {

// The descriptors this process has open, by what they point to.
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class UnplugTest : public ::testing::Test {
 protected:
  ~UnplugTest() override {
    target_.Stop();
  }

  // Runs the test; `network`: through ser2net.
  void JobEndsWithTheRowFailure(bool network);

  TempDir dir_;
  VtargetProcess target_;
  Ser2netProcess ser2net_;
};

struct Family {
  const char* name;
  const char* device;
  const char* firmware;
  const char* rowFailure;  // the second row written: the target is gone
};

void UnplugTest::JobEndsWithTheRowFailure(bool network) {
  const Family families[] = {
      {"PIC", "dsPIC33FJ256GP710", QV_SOURCE_DIR "/examples/sample-pic.bin",
       "[Error] : Address 0xc00 Flash Programing Fail!!\r\n"},
      {"S3F8", "S3F828B", QV_SOURCE_DIR "/examples/sample-sam.bin",
       "[Error] : Address 0x80 Flash Programing Fail!!\r\n"},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    const std::string pty =
        target_.Start(dir_.Path(), {"--device", f.device, "--reset-delay",
                                    "500", "--hang-up-after-rows", "1"});
    ASSERT_FALSE(pty.empty());
    std::string port = pty;
    if (network) {
      const std::vector<std::string> urls = ser2net_.Start(dir_.Path(), {pty});
      ASSERT_EQ(urls.size(), 1u) << ser2net_.Output();
      port = urls[0];
    }
    const Com4 com4(port);

    RecordingSink sink;
    ScriptedPrompt prompt;
    const std::vector<std::string> before = OpenDescriptors();
    DownloadOutcome outcome = DownloadOutcome::Programmed;
    EXPECT_EQ(RunJobOnCom4(f.firmware, sink, prompt, &outcome), 0);
    EXPECT_EQ(outcome, DownloadOutcome::Failed);
    EXPECT_EQ(OpenDescriptors(), before) << "the port was not released";

    // One row failure, reported once; no success.
    const auto status = sink.Texts('S');
    int rowFailures = 0;
    for (const auto& s : status) {
      if (s.find("Flash Programing Fail!!\r\n") != std::string::npos) ++rowFailures;
      EXPECT_EQ(s.find("Successfully Done"), std::string::npos);
    }
    EXPECT_EQ(rowFailures, 1);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back(), f.rowFailure);
    // The vanished device refuses the receive flush after the unanswered
    // write: the channel says so once, and the row fails at once.
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].text, "Error flushing COM port RX buffer!");
    // The job's last line says that the target holds a part of the image.
    // The closing trace comes between the programming's last record and
    // the note.
    const auto logs = sink.Texts('L');
    ASSERT_GE(logs.size(), 3u);
    EXPECT_EQ(logs[logs.size() - 3], "Flash Program Fail! \r\n");
    EXPECT_EQ(logs[logs.size() - 2].rfind("Unit Trace : ", 0), 0u);
    EXPECT_TRUE(logs[logs.size() - 2].ends_with(", failed \r\n"));
    EXPECT_EQ(logs.back(), kTargetIncompleteNote);

    // The target saw one acknowledged row and no restart before it went.
    EXPECT_EQ(target_.Wait(), 0);
    const std::string summary = target_.Summary();
    EXPECT_NE(summary.find("hung up (fault)"), std::string::npos) << summary;
    EXPECT_NE(summary.find("restarts 0"), std::string::npos) << summary;
    ser2net_.Stop();
  }
}

TEST_F(UnplugTest, JobEndsWithTheRowFailureAndReleasesThePort) {
  JobEndsWithTheRowFailure(false);
}

TEST_F(UnplugTest, ThroughSer2netADroppedConnectionEndsTheSameWay) {
  JobEndsWithTheRowFailure(true);
}

}  // namespace
