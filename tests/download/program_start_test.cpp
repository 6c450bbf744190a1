// The checks of the "Program" button, shared by both front ends.
#include "download/program_start.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace {

// Builds a job with port 7, 9600 baud and signal type 1, the values the Ready test expects in its
// "Download Info." line; only the firmware path varies between tests.
DownloadJob Job(const std::string& path) {
  DownloadJob job;
  job.portNumber = 7;
  job.baudRate = 9600;
  job.signalType = 1;
  job.firmwarePath = path;
  return job;
}

// An empty path is rejected before anything else happens: one box is shown, nothing is logged, and
// neither the clear callback nor the port-open callback runs.
TEST(BeginProgramTest, EmptyPathShowsTheBoxAndLogsNothing) {
  RecordingSink sink;
  ScriptedPrompt prompt;
  int cleared = 0, tested = 0;
  EXPECT_EQ(BeginProgram(Job(""), sink, prompt, [&] { ++cleared; },
                         [&](std::string&) { return ++tested, true; }),
            ProgramStart::EmptyPath);
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].caption, "Firmware Update Utility Ver2.1");
  EXPECT_EQ(prompt.boxes[0].text, "Error opening HEX file for input!");
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(cleared, 0);
  EXPECT_EQ(tested, 0);
}

TEST(BeginProgramTest, PortThatDoesNotOpen) {
  // Runs twice. Without a show callback the failure goes to a prompt box. With one, the reason
  // goes to the callback and no box appears.
  for (bool ownBox : {false, true}) {
    SCOPED_TRACE(ownBox);
    RecordingSink sink;
    ScriptedPrompt prompt;
    int cleared = 0;
    std::string reason, shownReason;
    std::function<void(const std::string&)> show;
    if (ownBox) show = [&](const std::string& r) { shownReason = r; };
    EXPECT_EQ(BeginProgram(
                  Job("/x/fw.bin"), sink, prompt, [&] { ++cleared; },
                  [](std::string& r) {
                    // The open callback writes its reason and returns false. BeginProgram must
                    // copy that text unchanged into the caller's reason string.
                    r = "/dev/ttyS6: Permission denied";
                    return false;
                  },
                  &reason, show),
              ProgramStart::PortOpenFail);
    // The clear callback still runs exactly once, even though the port then fails to open.
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(reason, "/dev/ttyS6: Permission denied");
    EXPECT_EQ(sink.Texts('L'),
              (std::vector<std::string>{"Firmware Download Process Start!!  \r\n",
                                        "Port Open Fail  \r\n"}));
    EXPECT_EQ(sink.Texts('D'),
              std::vector<std::string>{"Channel already open! \r\n"});
    EXPECT_TRUE(sink.Texts('S').empty());
    if (ownBox) {
      EXPECT_TRUE(prompt.boxes.empty());
      EXPECT_EQ(shownReason, "/dev/ttyS6: Permission denied");
    } else {
      ASSERT_EQ(prompt.boxes.size(), 1u);
      EXPECT_EQ(prompt.boxes[0].style, BoxStyle::Error);
      EXPECT_EQ(prompt.boxes[0].caption, "Channel");
      EXPECT_EQ(prompt.boxes[0].text, "Port Open Fail");
    }
  }
}

TEST(BeginProgramTest, ReadyLogsTheDownloadsParameters) {
  RecordingSink sink;
  ScriptedPrompt prompt;
  int cleared = 0;
  // The path contains a space, so the log line must carry it verbatim.
  EXPECT_EQ(BeginProgram(Job("/x/fw 1.bin"), sink, prompt, [&] { ++cleared; },
                         [](std::string&) { return true; }),
            ProgramStart::Ready);
  EXPECT_EQ(cleared, 1);
  EXPECT_TRUE(prompt.boxes.empty());
  EXPECT_EQ(sink.Texts('L'),
            (std::vector<std::string>{
                "Firmware Download Process Start!!  \r\n",
                "Download Info. Port : 7, BaudRate : 9600, SignalType : 1  \r\n",
                "Download File : /x/fw 1.bin   \r\n"}));
  // Three events in total, all of them the 'L' lines above, so the Ready path records no 'D' or
  // 'S' events.
  EXPECT_EQ(sink.events.size(), 3u);
}

}  // namespace
