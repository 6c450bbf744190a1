// The target handshake: waiting for the bootloader's start byte, confirming
// it, and identifying the device by its ID reply.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "download/handshake.h"
#include "fakes.h"
#include "target/pic/pic_programmer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The expected status lines of a successful handshake, in order; the tests compare whole lines,
// the tag and the trailing CR LF included.
const std::string kWaiting = "[Message] : Waiting for Hardware Reset..\r\n";
const std::string kResetData = "[Message] : Reset Data Receive...\r\n";
const std::string kStartSent =
    "[Message] : Start Command Checked. Start Command Send. \r\n";
const std::string kFound = "[Message] : Found target device...\r\n";
const std::string kRetry = "[Message] : Device ID Receive Fail. Retry ...\r\n";

// Builds the eight-byte ID reply: device ID low byte then high byte, three 0x5A, the process ID in
// the high nibble over 0x0F, then two more 0x5A. For example, IdReply(0x00C1, 3) gives C1 00 5A 5A
// 5A 3F 5A 5A.
Bytes IdReply(uint16_t deviceId, uint8_t processId) {
  return {static_cast<uint8_t>(deviceId), static_cast<uint8_t>(deviceId >> 8),
          0x5A, 0x5A, 0x5A, static_cast<uint8_t>((processId << 4) | 0x0F),
          0x5A, 0x5A};
}

class Handshake : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so clock exists before channel, and channel and
  // prompt exist before holder, which takes all three; the sink is attached once they are built.
  Handshake() { holder.statusSink = &sink; }

  // A target that is reset at once and answers every ID request.
  void TargetAnswers(const Bytes& reply) {
    // The start byte 0x0A is scheduled at 30 on the fake clock; the expected sends show the
    // handshake answering it with its own 0x0A before asking for the ID.
    channel.Inject({0x0A}, 30);
    // The reply is captured by value because callers pass a temporary that is gone long before the
    // handshake sends its 0x09 ID request.
    channel.onSend = [reply](const Bytes& b, ScriptedChannel& ch) {
      if (b == Bytes{0x09}) ch.Inject(reply, 10);
    };
  }
  bool Run() { return IdentifyTarget(holder, device); }

  FakeClock clock;
  ScriptedChannel channel{clock};
  RecordingSink sink;
  ScriptedPrompt prompt;
  CProgramerPIC holder{&channel, clock, prompt};
  // Starts with stale non-null values, so a failed run can be seen to clear name, ID and family
  // rather than leave them.
  DeviceEntry device{"stale", 1, 2, 3};
};

TEST_F(Handshake, IdentifiesByDeviceIdAndProcessId) {
  struct Case {
    uint16_t id;
    uint8_t pi;
    const char* name;
    int family;
    const char* line;
  };
  // The first two cases share device ID 0x00C1 and differ only in process ID, and that alone picks
  // the name and family.
  const Case cases[] = {
      {0x00C1, 1, "dsPIC30F3012", 0,
       "[Message] : Found MicroProcessor (ID:0x00c1, PI:0x01)\r\n"},
      {0x00C1, 3, "dsPIC33FJ64GP206", 1,
       "[Message] : Found MicroProcessor (ID:0x00c1, PI:0x03)\r\n"},
      {0x0001, 2, "S3F84ZB", 0x66,
       "[Message] : Found MicroProcessor (ID:0x0001, PI:0x02)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares one fixture, so recorded events and sends are cleared; prompt.boxes is not
    // cleared, so its staying empty shows that no case raised a box.
    sink.events.clear();
    channel.sends.clear();
    TargetAnswers(IdReply(c.id, c.pi));
    ASSERT_TRUE(Run());
    ASSERT_NE(device.name, nullptr);
    EXPECT_EQ(std::string(device.name), c.name);
    EXPECT_EQ(device.deviceId, c.id);
    EXPECT_EQ(device.processId, c.pi);
    EXPECT_EQ(device.family, c.family);
    EXPECT_EQ(channel.sends, (std::vector<Bytes>{{0x0A}, {0x09}}));
    EXPECT_EQ(sink.Texts('S'), (std::vector<std::string>{
                                   kWaiting, kResetData, kStartSent, kFound,
                                   c.line}));
    EXPECT_TRUE(prompt.boxes.empty());
  }
}

TEST_F(Handshake, UnknownDeviceIsReported) {
  // The first reply has an ID that matches no device; the second has a known ID with a process ID
  // no entry pairs it with, so the pair must match, not the ID alone.
  for (const Bytes& reply : {IdReply(0x1234, 0), IdReply(0x00C1, 2)}) {
    sink.events.clear();
    prompt.boxes.clear();
    TargetAnswers(reply);
    EXPECT_FALSE(Run());
    EXPECT_EQ(device.name, nullptr);
    EXPECT_EQ(device.deviceId, 0);
    EXPECT_EQ(device.family, 0);
    EXPECT_EQ(sink.Texts('S').back(), "[Error] : Device ID not Found!!\r\n");
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].style, BoxStyle::Error);
    EXPECT_EQ(prompt.boxes[0].caption, "Error");
    EXPECT_EQ(prompt.boxes[0].text, "Device ID not Found!!");
  }
}

// Nothing is injected, so the start byte never comes and only the ten-second limit ends the wait.
TEST_F(Handshake, TargetNeverResetTimesOutAfterTenSeconds) {
  const uint32_t start = clock.now;
  EXPECT_FALSE(Run());
  EXPECT_EQ(device.name, nullptr);
  const std::vector<int> percents = sink.Percents();
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 99);
  // Progress never goes back and never jumps by more than one percent between two reports.
  for (size_t i = 1; i < percents.size(); ++i) {
    ASSERT_LE(percents[i - 1], percents[i]);
    ASSERT_LE(percents[i] - percents[i - 1], 1);
  }
  // One report per 5 ms poll, for the whole ten seconds.
  EXPECT_EQ(percents.size(), 1999u);
  EXPECT_EQ(clock.now - start, 10000u);
  // Every progress report keeps the same label for the whole wait.
  for (const std::string& label : sink.Texts('P'))
    ASSERT_EQ(label, "Waiting for Hardware...");
  EXPECT_EQ(sink.Texts('S'),
            (std::vector<std::string>{
                kWaiting, "[Error] : Found not target device !!\r\n"}));
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].text, "Found not target device !!");
  // The target never reset, so nothing was sent, not even the start confirmation.
  EXPECT_TRUE(channel.sends.empty());
}

TEST_F(Handshake, NoiseIsDiscardedAndWaitingGoesOn) {
  // A noise byte at 2000 comes before the start byte at 6000; each arrival logs kResetData, which
  // is why it appears twice below.
  channel.Inject({0x55}, 2000);
  channel.Inject({0x0A}, 6000);
  channel.onSend = [](const Bytes& b, ScriptedChannel& ch) {
    if (b == Bytes{0x09}) ch.Inject(IdReply(0x00FF, 3), 10);
  };
  ASSERT_TRUE(Run());
  EXPECT_EQ(std::string(device.name), "dsPIC33FJ256GP710");
  EXPECT_EQ(sink.Texts('S')[1], kResetData);
  EXPECT_EQ(sink.Texts('S')[2], kResetData);
  EXPECT_EQ(sink.Texts('S')[3], kStartSent);
  // The wait is measured from the start, not restarted by the noise.
  EXPECT_GE(sink.Percents().back(), 59);
}

TEST_F(Handshake, StartByteArrivingWithNoiseIsDiscardedWithIt) {
  // Both bytes arrive together, so the flush that drops the noise takes the 0x0A with it, and the
  // wait runs out.
  channel.Inject({0x55, 0x0A}, 100);
  EXPECT_FALSE(Run());
  EXPECT_EQ(sink.Texts('S').back(), "[Error] : Found not target device !!\r\n");
}

TEST_F(Handshake, FlushFailureAfterNoiseEndsWithoutBox) {
  channel.Inject({0x55}, 100);
  // Makes the receive flush after the noise fail; that error ends the run with a status line and
  // no box.
  channel.failFlushRxFrom = 1;
  EXPECT_FALSE(Run());
  EXPECT_EQ(sink.Texts('S'),
            (std::vector<std::string>{kWaiting, kResetData,
                                      "[Error] : COM Port not Acknowledge!!\r\n"}));
  EXPECT_TRUE(prompt.boxes.empty());
}

// The first reply comes in pieces, its end after the window: the try
// fails, its leftovers are dropped before the next request, whose reply
// comes whole and is taken.
TEST_F(Handshake, IdReplyInPieces) {
  const Bytes reply = IdReply(0x00C1, 3);
  channel.Inject({0x0A}, 30);
  // Capturing reply by reference holds here because the lambda runs only inside Run, while reply
  // is still in scope.
  channel.onSend = [&reply](const Bytes& b, ScriptedChannel& ch) {
    if (b != Bytes{0x09}) return;
    // sends.size() is 2 only for the first 0x09, which follows the 0x0A; its reply is split after
    // byte 5 with the tail at 120, and the later request gets the whole reply at 5.
    if (ch.sends.size() == 2) {
      ch.Inject(Bytes(reply.begin(), reply.begin() + 5), 20);
      ch.Inject(Bytes(reply.begin() + 5, reply.end()), 120);
    } else {
      ch.Inject(reply, 5);
    }
  };
  ASSERT_TRUE(Run());
  EXPECT_EQ(std::string(device.name), "dsPIC33FJ64GP206");
  EXPECT_EQ(channel.sends, (std::vector<Bytes>{{0x0A}, {0x09}, {0x09}}));
  // Index 4 comes after kWaiting, kResetData, kStartSent and kFound, so the failed first try logs
  // exactly one retry line.
  EXPECT_EQ(sink.Texts('S')[4], kRetry);
}

TEST_F(Handshake, FiveUnansweredIdRequests) {
  channel.Inject({0x0A}, 30);
  uint32_t firstRequestAt = 0;
  // Records the fake time of the first 0x09, so the span of all five unanswered tries can be
  // measured.
  channel.onSend = [&](const Bytes& b, ScriptedChannel&) {
    if (b == Bytes{0x09} && firstRequestAt == 0) firstRequestAt = clock.now;
  };
  EXPECT_FALSE(Run());
  EXPECT_EQ(channel.sends.size(), 6u);  // 0x0A and five 0x09
  // 750 ms over five requests comes to 150 ms per try.
  EXPECT_EQ(clock.now - firstRequestAt, 750u);
  const std::vector<std::string> lines = sink.Texts('S');
  // The last six status lines are five retries and the final error, so every unanswered request
  // logs a retry, the fifth included.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
            (std::vector<std::string>{kRetry, kRetry, kRetry, kRetry, kRetry,
                                      "[Error] : Found not target device "
                                      "ID!!\r\n"}));
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].text, "Found not target device ID!!");
  EXPECT_EQ(device.name, nullptr);
}

TEST_F(Handshake, WithoutSinkOnlyTheBoxesShow) {
  // With no sink the first run still succeeds, so identification does not depend on status
  // reporting.
  holder.statusSink = nullptr;
  TargetAnswers(IdReply(0x00C1, 1));
  EXPECT_TRUE(Run());
  EXPECT_EQ(std::string(device.name), "dsPIC30F3012");

  channel.sends.clear();
  // The first run used up the only start byte, so this run waits out the limit; its one box is the
  // only trace, and the sink, detached for both runs, stays empty.
  EXPECT_FALSE(Run());  // no reset this time
  EXPECT_TRUE(sink.events.empty());
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].text, "Found not target device !!");
}

TEST_F(Handshake, StopRequestEndsTheWait) {
  // The stop flag is already set when Run starts and nothing is injected, so the run ends with the
  // stop message instead of the timeout error.
  std::atomic<int> stop{1};
  StopGate gate(&stop);
  holder.stopGate = &gate;
  EXPECT_FALSE(Run());
  EXPECT_EQ(sink.Texts('S').back(),
            "[Error] : Download stopped by the operator! \r\n");
  EXPECT_TRUE(prompt.boxes.empty());
  EXPECT_EQ(device.name, nullptr);
}

}  // namespace
