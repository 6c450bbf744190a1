// The S3F8 bootloader protocol: row writes, programming, restart, versions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "fakes.h"
#include "hex_text.h"
#include "target/device_table.h"
#include "target/sam/sam_programmer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Extended linear address record: later data records land at upper << 16, so Ext(1) + a record at
// 0x0085 reaches 0x10085.
std::string Ext(int upper) { return HexLinear(static_cast<unsigned>(upper)); }

// 128 bytes of 0xFF with some positions set.
Bytes Block(std::initializer_list<std::pair<int, uint8_t>> set) {
  Bytes b(128, 0xFF);
  for (auto [i, v] : set) b[i] = v;
  return b;
}

// The target's answer to one row attempt: bytes arriving `delayMs` after the
// data block, or nothing when delayMs is negative.
struct Reply {
  int delayMs;
  Bytes bytes;
};
// The target acknowledges with 0x01 and refuses with 0x00; kSilence injects nothing.
const Reply kAck{1, {0x01}};
const Reply kNack{1, {0x00}};
const Reply kSilence{-1, {}};

struct Target {
  Target() {
    p.statusSink = &sink;
    // The S3F84ZB family; ProgramTarget and WriteRow are driven against this table.
    p.CreateMemory(kFamilyS3F84ZB);
    // Data blocks (128 or 4 bytes) are answered from `replies`; an ACK
    // when the script has run out.
    channel.onSend = [this](const Bytes& sent, ScriptedChannel& ch) {
      // Only 128-byte row blocks and 4-byte fuse blocks count as data and get a reply; command
      // sends of other sizes go unanswered.
      if (sent.size() != 128 && sent.size() != 4) return;
      ++dataBlocks;
      Reply r = kAck;
      if (!replies.empty()) {
        r = replies.front();
        replies.pop_front();
      }
      // Inject queues the bytes on the fake clock, so a delay past the receive window makes them
      // arrive late.
      if (r.delayMs >= 0) ch.Inject(r.bytes, static_cast<uint32_t>(r.delayMs));
    };
  }
  bool Load(const std::string& text) {
    // Both the hex parse and ReadTargetData must return 1 before programming can run.
    return p.ReadHexBuffer(text.data(), static_cast<int>(text.size())) == 1 &&
           p.ReadTargetData() == 1;
  }
  CMemory& Row(int i) { return *p.memory[i]; }
  FakeClock clock;
  ScriptedChannel channel{clock};
  RecordingSink sink;
  ScriptedPrompt prompt;
  CProgramerSAM p{&channel, clock, prompt};
  std::deque<Reply> replies;
  int dataBlocks = 0;
};

// A FILE* that collects what is written into a string.
struct MemFile {
  // open_memstream grows `data` as the stream is written; the destructor closes the stream before
  // freeing the buffer it owns.
  MemFile() { file = open_memstream(&data, &size); }
  ~MemFile() {
    std::fclose(file);
    std::free(data);
  }
  std::string Text() {
    // data and size are only brought up to date by a flush, so Text flushes first.
    std::fflush(file);
    return std::string(data, size);
  }
  char* data = nullptr;
  size_t size = 0;
  std::FILE* file;
};

TEST(SamProgram, WritesTheRowsThatReceivedData) {
  Bytes first(16);
  for (int i = 0; i < 16; ++i) first[i] = uint8_t(i);
  Bytes row0 = Block({{127, 0x7F}});
  for (int i = 0; i < 16; ++i) row0[i] = uint8_t(i);

  struct Case {
    const char* name;
    std::string text;
    std::vector<Bytes> sends;
    std::vector<int> percents;
  };
  // Each written row sends a command, then its block; flash uses 0x03 plus the row base,
  // little-endian (0x380 goes out as 0x80, 0x03). EEPROM uses 0x05 plus the offset from 0x10000,
  // fuse rows get a bare 0x07, and 0x08 always ends the run. Progress comes only from flash rows:
  // with highest address 0x3FF, the row at 0x380 gives 0x380 * 100 / 0x3FF = 87 after truncation.
  const std::vector<Case> cases = {
      {"flash 0x0000..0x007F",
       HexRecord(0, 0, first) + HexRecord(0, 0x7F, {0x7F}),
       {{0x03, 0x00, 0x00}, row0, {0x08}},
       {0, 100}},
      {"eeprom byte at 0x10085",
       Ext(1) + HexRecord(0, 0x85, {0x77}),
       {{0x05, 0x80, 0x00}, Block({{5, 0x77}}), {0x08}},
       {100}},
      {"fuse bytes 0x20000..0x20004",
       Ext(2) + HexRecord(0, 0, {1, 2, 3, 4, 5}),
       {{0x07}, {1, 2, 3, 4}, {0x07}, {0xFF, 0xFF, 0xFF, 5}, {0x08}},
       {100}},
      {"empty text", "", {{0x08}}, {100}},
      {"only flash byte at 0",
       HexRecord(0, 0, {0xAA}),
       {{0x03, 0x00, 0x00}, Block({{0, 0xAA}}), {0x08}},
       {100, 100}},
      {"progress by row address",
       HexRecord(0, 0, {1}) + HexRecord(0, 0x3FF, {2}),
       {{0x03, 0x00, 0x00},
        Block({{0, 1}}),
        {0x03, 0x80, 0x03},
        Block({{127, 2}}),
        {0x08}},
       {0, 87, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    ASSERT_TRUE(t.Load(c.text));
    EXPECT_TRUE(t.p.ProgramTarget());
    EXPECT_EQ(t.channel.sends, c.sends);
    EXPECT_EQ(t.sink.Percents(), c.percents);
    // Every percent except the last carries the programming label; the last one carries the
    // success label.
    std::vector<std::string> labels(c.percents.size() - 1,
                                    "Flash Programing...");
    labels.push_back("Programing Successfully...");
    EXPECT_EQ(t.sink.Texts('P'), labels);
    EXPECT_EQ(
        t.sink.Texts('S'),
        (std::vector<std::string>{"[Message] : Reading HexFile \r\n",
                                  "[Message] : Reading Target Data..\r\n",
                                  "[Message] : Start Firmware upgrade...\r\n",
                                  "[Message] : Successfully Done !!\r\n"}));
  }
}

TEST(SamProgram, RowsLeftAreToldBeforeTheRunIsAnnounced) {
  // A stop asked for as soon as the run is announced can already say how
  // long the rows take.
  Target t;
  ASSERT_TRUE(t.Load(HexRecord(0, 0, {1}) + HexRecord(0, 0x80, {2})));
  std::vector<std::pair<int, bool>> reports;  // rows left, announced
  t.p.rowsLeftReport = [&](int left) {
    reports.emplace_back(
        left, t.sink.HasStatus("[Message] : Start Firmware upgrade...\r\n"));
  };
  ASSERT_TRUE(t.p.ProgramTarget());
  ASSERT_FALSE(reports.empty());
  // The first report, 2 rows left, comes before the start message is in the sink, and the last
  // report is 0.
  EXPECT_EQ(reports.front(), std::make_pair(2, false));
  EXPECT_EQ(reports.back().first, 0);
}

TEST(SamWriteRow, AcknowledgementAndRetries) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int attempts;
    int result;
  };
  // A row gets up to five attempts, each a three-byte command and a data block. Only 0x01 counts
  // as ACK. An answer at 500 ms is still taken; at 501 ms it is flushed and another attempt
  // follows. The result is 0 on success and 1 after five refusals or silences.
  const std::vector<Case> cases = {
      {"ack", {kAck}, 1, 0},
      {"nack then ack", {kNack, kAck}, 2, 0},
      {"other bytes are ignored", {{1, {0x55, 0xFE, 0x01}}}, 1, 0},
      {"ack at the end of the window", {{500, {0x01}}}, 1, 0},
      {"ack after the window is flushed", {{501, {0x01}}, kAck}, 2, 0},
      {"silence then ack", {kSilence, kAck}, 2, 0},
      {"five nacks", {kNack, kNack, kNack, kNack, kNack}, 5, 1},
      {"five silences",
       {kSilence, kSilence, kSilence, kSilence, kSilence},
       5,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    ASSERT_TRUE(t.Load(HexRecord(0, 0x0100, {0x42})));
    t.replies.assign(c.replies.begin(), c.replies.end());
    EXPECT_EQ(t.Row(2).WriteRow(&t.channel), c.result);
    EXPECT_EQ(t.dataBlocks, c.attempts);
    ASSERT_EQ(t.channel.sends.size(), 2u * c.attempts);
    for (int a = 0; a < c.attempts; ++a)
      EXPECT_EQ(t.channel.sends[2 * a], (Bytes{0x03, 0x00, 0x01}));
  }
}

TEST(SamWriteRow, EmptyRowAndFailingFlush) {
  Target t;
  ASSERT_TRUE(t.Load(HexRecord(0, 0x0100, {0x42})));
  // An empty row returns 0 without flushing or sending anything.
  EXPECT_EQ(t.Row(0).WriteRow(&t.channel), 0);  // empty: nothing to write
  EXPECT_EQ(t.channel.flushRxCalls, 0);
  EXPECT_TRUE(t.channel.sends.empty());

  // When the flush before the first attempt fails, the row fails with nothing sent.
  t.channel.failFlushRxFrom = 1;  // the flush before the first attempt
  EXPECT_EQ(t.Row(2).WriteRow(&t.channel), 1);
  EXPECT_TRUE(t.channel.sends.empty());

  Target u;  // the flush after a refused attempt
  ASSERT_TRUE(u.Load(HexRecord(0, 0x0100, {0x42})));
  // The second flush, after the NACK, fails, so there is no second attempt.
  u.channel.failFlushRxFrom = 2;
  u.replies = {kNack};
  EXPECT_EQ(u.Row(2).WriteRow(&u.channel), 1);
  EXPECT_EQ(u.dataBlocks, 1);
}

TEST(SamProgram, UnacknowledgedRowStopsProgramming) {
  Target t;
  ASSERT_TRUE(t.Load(HexRecord(0, 0, {1}) + Ext(1) + HexRecord(0, 0x80, {2})));
  // The flash row is acknowledged once; the EEPROM row at 0x10080 is refused five times, which
  // ends the run with an error naming its address. Only the flash row's progress label appears,
  // and no success label follows.
  t.replies = {kAck, kNack, kNack, kNack, kNack, kNack};
  EXPECT_FALSE(t.p.ProgramTarget());
  EXPECT_EQ(t.dataBlocks, 6);  // flash row once, EEPROM row five times
  EXPECT_EQ(t.channel.sends.back(), Block({{0, 2}}));
  EXPECT_TRUE(t.sink.HasStatus(
      "[Error] : Address 0x10080 Flash Programing Fail!!\r\n"));
  EXPECT_FALSE(t.sink.HasStatus("[Message] : Successfully Done !!\r\n"));
  EXPECT_EQ(t.sink.Texts('P'), std::vector<std::string>{"Flash Programing..."});
}

TEST(SamProgram, StopRequest) {
  const std::string stopped =
      "[Error] : Download stopped by the operator! \r\n";
  // A stop already raised ends the run before anything is sent.
  std::atomic<int> stop{1};
  Target before;
  ASSERT_TRUE(before.Load(HexRecord(0, 0, {1})));
  StopGate beforeGate(&stop);
  before.p.stopGate = &beforeGate;
  EXPECT_FALSE(before.p.ProgramTarget());
  EXPECT_TRUE(before.channel.sends.empty());
  EXPECT_TRUE(before.sink.HasStatus(stopped));

  // A stop raised while the first row is written ends before the second.
  std::atomic<int> later{0};
  Target during;
  ASSERT_TRUE(during.Load(HexRecord(0, 0, {1}) + HexRecord(0, 0x80, {2})));
  StopGate duringGate(&later);
  during.p.stopGate = &duringGate;
  auto target = during.channel.onSend;
  // The flag is raised once row 0's block has gone out, so the next row's command and the final
  // 0x08 are never sent.
  during.channel.onSend = [&](const Bytes& sent, ScriptedChannel& ch) {
    target(sent, ch);
    if (sent.size() == 128) later = 1;
  };
  EXPECT_FALSE(during.p.ProgramTarget());
  EXPECT_EQ(during.channel.sends,
            (std::vector<Bytes>{{0x03, 0x00, 0x00}, Block({{0, 1}})}));
  EXPECT_EQ(during.sink.Texts('S').back(), stopped);
}

TEST(SamTrace, FlashRowWithNackThenAck) {
  Target t;
  ASSERT_TRUE(t.Load(HexRecord(0, 0x0080, {0x01, 0x02})));
  t.replies = {kNack, kAck};
  MemFile trace;
  EXPECT_EQ(t.Row(1).WriteRowTraced(&t.channel, trace.file), 0);

  // The dump shows 128 bytes as eight lines of 32 lowercase hex digits. The trace shows the ACK
  // byte read (0 or 1), and a refusal adds the NACK line before the attempt is repeated.
  const std::string ffLine = "\n" + std::string(32, 'f');
  std::string dump = "\n0102" + std::string(28, 'f');
  for (int i = 1; i < 8; ++i) dump += ffLine;
  const std::string attempt = "->Program Address:0x00000080" + dump + "\n\n";
  EXPECT_EQ(trace.Text(), attempt + "<-Target ACK : 0\n\n" +
                              "Taget ack : COMMAND_NACK \n\n" + attempt +
                              "<-Target ACK : 1\n\n");
}

TEST(SamTrace, EepromAndFuseRows) {
  Target t;
  ASSERT_TRUE(
      t.Load(Ext(1) + HexRecord(0, 0x3F80, {0x10}) + Ext(2) + HexRecord(0, 4, {0x5A})));

  MemFile eeprom;
  EXPECT_EQ(t.Row(639).WriteRowTraced(&t.channel, eeprom.file), 0);
  // The EEPROM header carries the absolute address 0x13f80.
  EXPECT_EQ(eeprom.Text().substr(0, 33), "->EEProm Address:0x00013f80\n10fff");

  t.replies = {kSilence, kSilence, kSilence, kSilence, kSilence};
  MemFile fuse;
  EXPECT_EQ(t.Row(641).WriteRowTraced(&t.channel, fuse.file), 1);
  // The fuse header names the row index and its base; each silent attempt is logged as a NACK, and
  // after the fifth the trace ends with two extra newlines.
  std::string attempt = "->FuseBits Row:01 Address:0x00020001\nffffff5a\n\n";
  std::string expected;
  for (int i = 0; i < 5; ++i)
    expected += attempt + "Taget ack : COMMAND_NACK \n\n";
  EXPECT_EQ(fuse.Text(), expected + "\n\n");

  Target f;  // a refused flush after the first attempt
  ASSERT_TRUE(f.Load(Ext(2) + HexRecord(0, 0, {1, 2, 3, 4})));
  f.replies = {kSilence};
  f.channel.failFlushRxFrom = 2;
  MemFile failed;
  // A failed flush after the first attempt ends the trace with the FlushRX line.
  EXPECT_EQ(f.Row(640).WriteRowTraced(&f.channel, failed.file), 1);
  EXPECT_EQ(
      failed.Text(),
      "->FuseBits Row:00 Address:0x00020000\n01020304\n\nFlushRX fail!!\n\n");
}

TEST(SamTrace, ProgramTargetTracesWhenAsked) {
  Target t;
  ASSERT_TRUE(t.Load(HexRecord(0, 0x0100, {0x42})));
  MemFile trace;
  // When rowTrace is set, ProgramTarget writes each row through the traced path.
  t.p.rowTrace = trace.file;
  EXPECT_TRUE(t.p.ProgramTarget());
  EXPECT_EQ(trace.Text().substr(0, 28), "->Program Address:0x00000100");
  EXPECT_NE(trace.Text().find("<-Target ACK : 1\n\n"), std::string::npos);
}

struct VersionTarget : Target {
  // Answers the version request with `reply` after `delayMs`.
  void Answer(const Bytes& reply, uint32_t delayMs) {
    // Only the single-byte 0x10 request is answered, which replaces Target's data-block replies.
    channel.onSend = [=](const Bytes& sent, ScriptedChannel& ch) {
      if (sent == Bytes{0x10}) ch.Inject(reply, delayMs);
    };
  }
};

// The expectations read the product code 0x1234 from the first two bytes, the app version 0x09C4
// (2500, "2.5") from bytes 4-5 and the boot version 0x0BB8 (3000, "3.0") from bytes 8-9.
const Bytes kVersionReply = {0x12, 0x34, 0xEE, 0xEE, 0x09, 0xC4,
                             0xEE, 0xEE, 0x0B, 0xB8, 0xEE, 0xEE};

TEST(SamVersion, ReadsTheTwelveByteAnswer) {
  // Both delays fit in the 50 ms window, so a single request is enough and the flag is left alone.
  for (uint32_t delay : {10u, 45u}) {  // within the 50 ms window
    SCOPED_TRACE(delay);
    VersionTarget t;
    t.Answer(kVersionReply, delay);
    VersionInfo info;
    int flag = 7;
    EXPECT_EQ(t.p.ReadTargetVersion(&info, &flag), 1);
    EXPECT_EQ(info.productCode, 0x1234);
    EXPECT_EQ(info.productCodeText, "4660");
    EXPECT_EQ(info.appVersion, 2500);
    EXPECT_EQ(info.appVersionText, "2.5");
    EXPECT_EQ(info.bootVersion, 3000);
    EXPECT_EQ(info.bootVersionText, "3.0");
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(t.channel.sends.size(), 1u);
    EXPECT_EQ(t.sink.Texts('S'),
              std::vector<std::string>{
                  "[Message] : Targt Version Info (P Code:0x1234, "
                  "App Ver:0x9c4, Boot Ver:0xbb8)\r\n"});
  }
}

// A reply that always comes after its window is never taken: what one try
// left is dropped before the next asks.
TEST(SamVersion, AnAnswerAfterItsWindowIsNotTaken) {
  VersionTarget t;
  t.Answer(kVersionReply, 60);
  VersionInfo info;
  int flag = 7;
  // At 60 ms every answer comes too late, so all five requests go out and the read returns 0.
  EXPECT_EQ(t.p.ReadTargetVersion(&info, &flag), 0);
  EXPECT_EQ(t.channel.sends.size(), 5u);
}

TEST(SamVersion, NoCompleteAnswerGivesZero) {
  VersionTarget t;
  // A two-byte answer is never complete: five requests, info untouched and no events in the sink.
  t.Answer(Bytes(kVersionReply.begin(), kVersionReply.begin() + 2), 10);
  VersionInfo info;
  info.productCode = 99;
  int flag = 7;
  EXPECT_EQ(t.p.ReadTargetVersion(&info, &flag), 0);
  EXPECT_EQ(t.channel.sends, std::vector<Bytes>(5, Bytes{0x10}));
  EXPECT_EQ(info.productCode, 99);
  EXPECT_TRUE(info.productCodeText.empty());
  EXPECT_TRUE(t.sink.events.empty());
}

}  // namespace
