// The PIC bootloader conversation: row writes, programming runs, the reset
// vector read-back and the version requests, against a scripted target.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fakes.h"
#include "hex_text.h"
#include "target/pic/pic_programmer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture pairing a programmer with a scripted channel whose onSend hook injects target replies,
// with delays, on the fake clock.
class PicProtocol : public ::testing::Test {
 protected:
  PicProtocol() { pic.statusSink = &sink; }

  // Builds the family's table, parses the text (which must succeed) and packs every row as a
  // programming run needs; the sink is then cleared so that tests see only the conversation's
  // status lines.
  void Load(int family, const std::string& text) {
    pic.CreateMemory(family);
    ASSERT_EQ(pic.ReadHexBuffer(text.data(), static_cast<int>(text.size())), 1);
    for (auto& row : pic.memory) row->PackRow();
    sink.events.clear();
  }
  // A target that answers every complete request with `answer`. The header
  // of a program or EEPROM write is not answered: its block follows.
  void AnswerEveryRequest(uint8_t answer = 0x01, uint32_t delayMs = 2) {
    // Each send is seen on its own. A 4-byte header starting with 0x03 (program) or 0x05 (EEPROM)
    // is followed by its block, and only the block gets the answer; the single byte 0x08 is also
    // left unanswered.
    channel.onSend = [answer, delayMs](const Bytes& b, ScriptedChannel& ch) {
      const bool header = b.size() == 4 && (b[0] == 0x03 || b[0] == 0x05);
      if (!header && b != Bytes{0x08}) ch.Inject({answer}, delayMs);
    };
  }
  CMemoryPIC& Row(int i) { return static_cast<CMemoryPIC&>(*pic.memory[i]); }

  FakeClock clock;
  ScriptedChannel channel{clock};
  RecordingSink sink;
  ScriptedPrompt prompt;
  CProgramerPIC pic{&channel, clock, prompt};
};

TEST_F(PicProtocol, RequestsAreByteExactForEveryRowKind) {
  // Family 1 data: instruction 0 of program row 1 (byte 0x800, unit 0x400), EEPROM unit 0x7FF020
  // (byte 0xFFE040, EEPROM row 1), and registers 0 and 3 (units 0xF80000 and 0xF80006).
  Load(1, HexRecord(0, 0x0800, {0x01, 0x02, 0x03, 0x00}) +  // row 1
              HexLinear(0x00FF) +
              HexRecord(0, 0xE040, {0xAA, 0xBB, 0x00, 0x00}) +  // EEPROM row 1
              HexLinear(0x01F0) +
              HexRecord(0, 0x0000, {0x12, 0x34, 0x56, 0x00}) +  // register 0
              HexRecord(0, 0x000C, {0x9A, 0xBC, 0xDE, 0x00}));  // register 3
  AnswerEveryRequest();

  ASSERT_EQ(Row(1).WriteRow(&channel), 0);
  ASSERT_EQ(channel.sends.size(), 2u);
  // The program header is 0x03 followed by the row's unit address 0x000400, low byte first; the
  // block that follows is the whole 1536-byte packed row.
  EXPECT_EQ(channel.sends[0], (Bytes{0x03, 0x00, 0x04, 0x00}));
  Bytes program(1536, 0xFF);
  program[0] = 0x01;
  program[1] = 0x02;
  program[2] = 0x03;
  EXPECT_EQ(channel.sends[1], program);

  channel.sends.clear();
  ASSERT_EQ(Row(1537).WriteRow(&channel), 0);
  ASSERT_EQ(channel.sends.size(), 2u);
  // The EEPROM header is 0x05 followed by 0x7FF020, low byte first, and then the 32-byte packed
  // row.
  EXPECT_EQ(channel.sends[0], (Bytes{0x05, 0x20, 0xF0, 0x7F}));
  Bytes eeprom(32, 0xFF);
  eeprom[0] = 0xAA;
  eeprom[1] = 0xBB;
  EXPECT_EQ(channel.sends[1], eeprom);

  channel.sends.clear();
  ASSERT_EQ(Row(1664).WriteRow(&channel), 0);
  ASSERT_EQ(Row(1667).WriteRow(&channel), 0);
  // Each register goes out as one 3-byte send, 0xFF followed by its first unit's two bytes;
  // register 0's send also carries the 0x07 command in front.
  EXPECT_EQ(channel.sends,
            (std::vector<Bytes>{{0x07, 0xFF, 0x12, 0x34}, {0xFF, 0x9A, 0xBC}}));

  // Rows without data send nothing; not even the receive queue is touched.
  channel.sends.clear();
  // The flush count is noted so the test can show that an empty row does not flush the receive
  // queue.
  const int flushes = channel.flushRxCalls;
  EXPECT_EQ(Row(2).WriteRow(&channel), 0);
  EXPECT_EQ(Row(1538).WriteRow(&channel), 0);
  EXPECT_TRUE(channel.sends.empty());
  EXPECT_EQ(channel.flushRxCalls, flushes);
}

// A run over an empty image sends only the configuration registers, then 0x08.
TEST_F(PicProtocol, ConfigurationRegistersPerFamily) {
  // No data at all: only the eight registers go out, with erased values;
  // the dsPIC30F bootloader gets seven.
  for (int family : {0, 1, 3}) {
    SCOPED_TRACE(family);
    channel.sends.clear();
    Load(family, HexEnd());
    AnswerEveryRequest();
    ASSERT_TRUE(pic.ProgramTarget());
    std::vector<Bytes> expected = {{0x07, 0xFF, 0xFF, 0xFF}};
    // Family 0 stops after seven registers, while families 1 and 3 send eight.
    for (int reg = 1; reg < (family == 0 ? 7 : 8); ++reg)
      expected.push_back({0xFF, 0xFF, 0xFF});
    expected.push_back({0x08});
    EXPECT_EQ(channel.sends, expected);
  }
}

// WriteRow returns 0 once an ACK (0x01) arrives and 1 after five failed attempts. Other bytes
// before the ACK are skipped, a NACK (0x00) starts another attempt, and each attempt waits up to
// 500 ms.
TEST_F(PicProtocol, AcknowledgementHandling) {
  struct Case {
    const char* name;
    std::vector<std::pair<Bytes, uint32_t>> replies;  // to the first request
    bool refuseEvery;
    int result;
    size_t requests;
  };
  // The replies go to the first send only, each with its delay in ms, while refuseEvery answers
  // every send with a NACK. Since a register is one send, requests counts attempts.
  const Case cases[] = {
      {"garbage then ACK", {{{0x55, 0xAA}, 3}, {{0x01}, 10}}, false, 0, 1},
      {"late ACK within 500 ms", {{{0x01}, 499}}, false, 0, 1},
      {"NACK then ACK on the next attempt", {{{0x00}, 1}, {{0x01}, 200}},
       false, 0, 2},
      {"five NACKs", {}, true, 1, 5},
      {"silence", {}, false, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(1, HexLinear(0x01F0) + HexRecord(0, 0x0004, {0x12, 0x34, 0, 0}));
    channel.sends.clear();
    // The hook captures the current case by reference and is replaced for each case.
    channel.onSend = [&c](const Bytes&, ScriptedChannel& ch) {
      if (c.refuseEvery) {
        ch.Inject({0x00}, 5);
      } else if (ch.sends.size() == 1) {
        for (const auto& [bytes, delay] : c.replies) ch.Inject(bytes, delay);
      }
    };
    EXPECT_EQ(Row(1665).WriteRow(&channel), c.result);
    EXPECT_EQ(channel.sends.size(), c.requests);
    // Every attempt repeats the same register frame.
    for (const Bytes& s : channel.sends) EXPECT_EQ(s, (Bytes{0xFF, 0x12, 0x34}));
  }
}

TEST_F(PicProtocol, SilentTargetCostsFiveAckWindows) {
  Load(1, HexRecord(0, 0, {1, 2, 3, 0}));
  // clock.now is the fake clock's time, so the difference counts exactly the programmer's waits.
  const uint32_t start = clock.now;
  EXPECT_EQ(Row(0).WriteRow(&channel), 1);
  // Five windows of 500 ms, each followed by the 5 ms pause.
  EXPECT_EQ(clock.now - start, 5u * 505u);
  // Each attempt sends a header and a block, so five attempts make ten sends.
  EXPECT_EQ(channel.sends.size(), 10u);
}

TEST_F(PicProtocol, FlushFailureFailsTheRowAtOnce) {
  Load(1, HexRecord(0, 0, {1, 2, 3, 0}));
  // failFlushRxFrom names the flush call from which flushes fail, counted over the fixture's
  // lifetime; here the very next flush fails, before anything is sent.
  channel.failFlushRxFrom = channel.flushRxCalls + 1;  // the first flush
  EXPECT_EQ(Row(0).WriteRow(&channel), 1);
  EXPECT_TRUE(channel.sends.empty());

  // Now the second flush from here fails, which is the one that follows the NACK and comes before
  // the retry.
  channel.failFlushRxFrom = channel.flushRxCalls + 2;  // after a refusal
  AnswerEveryRequest(0x00);
  EXPECT_EQ(Row(0).WriteRow(&channel), 1);
  EXPECT_EQ(channel.sends.size(), 2u);  // one attempt: header and block
}

TEST_F(PicProtocol, RefusedRowStopsProgrammingWithoutRestart) {
  Load(1, HexProgramFill(0x800));  // rows 0 and 1
  // Refuse every block that follows the header of row 1 (address 0x400).
  bool row1 = false;
  // A program header sets row1 from its middle address byte, which is 0x04 for unit 0x400. Every
  // block then gets an ACK, or a NACK while row1 is set.
  channel.onSend = [&row1](const Bytes& b, ScriptedChannel& ch) {
    if (b.size() == 4 && b[0] == 0x03) {
      row1 = b[2] == 0x04;
      return;
    }
    ch.Inject({row1 ? uint8_t{0x00} : uint8_t{0x01}}, 1);
  };
  EXPECT_FALSE(pic.ProgramTarget());
  EXPECT_EQ(sink.Texts('S'),
            (std::vector<std::string>{
                "[Message] : Start Firmware upgrade...\r\n",
                "[Error] : Address 0x400 Flash Programing Fail!!\r\n"}));
  EXPECT_EQ(channel.sends.size(), 2u + 10u);  // row 0, then row 1 five times
  EXPECT_NE(channel.sends.back(), Bytes{0x08});
}

// With highestAddress at 0xBFF, the run over rows 0, 1 and 2 reports 0, 66 and 100 percent with
// matching progress texts, and ends with 0x08.
TEST_F(PicProtocol, ProgressFollowsTheHighestAddress) {
  Load(1, HexProgramFill(0xC00));  // units 0 .. 0xBFF: rows 0, 1, 2
  ASSERT_EQ(pic.highestAddress, 0xBFF);
  AnswerEveryRequest();
  ASSERT_TRUE(pic.ProgramTarget());
  EXPECT_EQ(sink.Percents(), (std::vector<int>{0, 66, 100}));
  EXPECT_EQ(sink.Texts('P'),
            (std::vector<std::string>{"Flash Programing...", "Flash Programing...",
                                      "Programing Successfully..."}));
  EXPECT_EQ(sink.Texts('S'),
            (std::vector<std::string>{"[Message] : Start Firmware upgrade...\r\n",
                                      "[Message] : Successfully Done !!\r\n"}));
  EXPECT_EQ(pic.progress, 100);
  EXPECT_EQ(channel.sends.back(), Bytes{0x08});
}

TEST_F(PicProtocol, RowsLeftAreToldBeforeTheRunIsAnnounced) {
  // A stop asked for as soon as the run is announced can already say how
  // long the rows take.
  Load(1, HexProgramFill(0xC00));
  AnswerEveryRequest();
  std::vector<std::pair<int, bool>> reports;  // rows left, announced
  // Records each rows-left count together with whether the start message is already in the sink.
  pic.rowsLeftReport = [&](int left) {
    reports.emplace_back(
        left, sink.HasStatus("[Message] : Start Firmware upgrade...\r\n"));
  };
  ASSERT_TRUE(pic.ProgramTarget());
  ASSERT_FALSE(reports.empty());
  // 3 program rows and 8 configuration rows.
  EXPECT_EQ(reports.front(), std::make_pair(11, false));
  // The count reaches zero once all rows are written.
  EXPECT_EQ(reports.back().first, 0);
}

TEST_F(PicProtocol, ImageWithoutProgramDataReportsFullProgress) {
  // EEPROM data only; the reset vector makes row 0 non-empty.
  Load(1, HexLinear(0x00FF) + HexRecord(0, 0xE000, {1, 2, 0, 0}));
  ASSERT_EQ(pic.highestAddress, 0);
  // Only the read request (0x02) is answered, with a 1536-byte row whose first bytes hold a reset
  // vector.
  channel.onSend = [](const Bytes& b, ScriptedChannel& ch) {
    if (b[0] != 0x02) return;
    Bytes flash(1536, 0x00);
    flash[0] = 0x04;  // the reset vector: GOTO 0x000200
    flash[1] = 0x02;
    ch.Inject(flash, 20);
  };
  // ReadTargetData stores the target's reset vector in row 0, so the run has a program row to
  // write while highestAddress stays at 0.
  ASSERT_EQ(pic.ReadTargetData(), 1);
  AnswerEveryRequest();
  sink.events.clear();
  ASSERT_TRUE(pic.ProgramTarget());
  // With highestAddress at 0, both progress reports read 100.
  EXPECT_EQ(sink.Percents(), (std::vector<int>{100, 100}));
}

TEST_F(PicProtocol, StopRequestEndsBeforeTheNextRow) {
  Load(1, HexProgramFill(0x800));
  std::atomic<int> stop{0};
  StopGate gate(&stop);
  pic.stopGate = &gate;
  // Only the 1536-byte program block is answered. The stop flag is raised inside that send, so row
  // 0 still completes.
  channel.onSend = [&stop](const Bytes& b, ScriptedChannel& ch) {
    if (b.size() == 1536) {
      ch.Inject({0x01}, 1);
      stop = 1;  // the operator presses Stop while row 0 is written
    }
  };
  EXPECT_FALSE(pic.ProgramTarget());
  EXPECT_EQ(channel.sends.size(), 2u);  // row 0 only, no restart
  EXPECT_EQ(sink.Texts('S').back(),
            "[Error] : Download stopped by the operator! \r\n");
}

// Setting rowTrace makes ProgramTarget log each register write and its acknowledgement, and a NACK
// adds its own line before the retry.
TEST_F(PicProtocol, TracedWritesRecordTheExchange) {
  Load(1, HexLinear(0x01F0) + HexRecord(0, 0x0008, {0xAB, 0xCD, 0, 0}));
  std::FILE* trace = std::tmpfile();
  ASSERT_NE(trace, nullptr);
  pic.rowTrace = trace;
  // Register 2 is refused once; everything else is accepted.
  int reg2 = 0;
  channel.onSend = [&reg2](const Bytes& b, ScriptedChannel& ch) {
    // reg2 counts register 2's sends, so only the first of them is refused.
    const bool refuse = b == Bytes{0xFF, 0xAB, 0xCD} && reg2++ == 0;
    ch.Inject({refuse ? uint8_t{0x00} : uint8_t{0x01}}, 1);
  };
  ASSERT_TRUE(pic.ProgramTarget());
  std::rewind(trace);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, trace)) > 0) text.append(buf, n);
  std::fclose(trace);
  // Each entry gives the row, the unit address as eight hex digits, the bytes sent in lower-case
  // hex, and the reply as COMMAND_ACK or COMMAND_NACK.
  const std::string expected =
      "FuseBits Row:00 Address:0x00f80000\n07ffffff"
      "Target ack : COMMAND_ACK\n\n"
      "FuseBits Row:01 Address:0x00f80002\nffffff"
      "Target ack : COMMAND_ACK\n\n"
      "FuseBits Row:02 Address:0x00f80004\nffabcd"
      "Target ack : COMMAND_NACK\n\nTarget ack : COMMAND_NACK"
      "FuseBits Row:02 Address:0x00f80004\nffabcd"
      "Target ack : COMMAND_ACK\n\n"
      "FuseBits Row:03 Address:0x00f80006\nffffff"
      "Target ack : COMMAND_ACK\n\n";
  // Only the prefix through register 3 is compared, since the later registers follow it in the
  // trace.
  EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST_F(PicProtocol, TracedProgramRowBreaksBytesIntoLinesOfSixteen) {
  pic.CreateMemory(0);
  std::FILE* trace = std::tmpfile();
  ASSERT_NE(trace, nullptr);
  AnswerEveryRequest();
  // Row 1 is marked non-empty by hand, so its erased 96-byte block (32 instructions × 3) is sent
  // and traced; in family 0 row 1 starts at unit 0x40.
  Row(1).empty = 0;
  Row(1).PackRow();
  ASSERT_EQ(Row(1).WriteRowTraced(&channel, trace), 0);
  std::rewind(trace);
  char buf[512] = {};
  std::fread(buf, 1, sizeof buf - 1, trace);
  std::fclose(trace);
  std::string line16;
  for (int i = 0; i < 16; ++i) line16 += "ff";
  std::string expected = "Program Address:0x00000040";
  for (int i = 0; i < 6; ++i) expected += "\n" + line16;  // 96 bytes
  expected += "Target ack : COMMAND_ACK\n\n";
  EXPECT_EQ(std::string(buf), expected);
}

// ReadTargetData replaces the image's first two instructions with those read from the target and
// keeps the rest of the image.
TEST_F(PicProtocol, ReadTargetDataKeepsTheTargetsResetVector) {
  Load(1, HexRecord(0, 0, {0xA0, 0xA1, 0xA2, 0x00, 0xA3, 0xA4, 0xA5, 0x00,
                           0xB0, 0xB1, 0xB2, 0x00}));
  // GOTO 0x151112 as read, upper byte of each instruction first.
  Bytes flash(1536, 0x77);
  // The target sends each instruction upper byte first, and the block holds them reversed: 0x12
  // 0x11 0x04 and then 0x15 0x00 0x00.
  const Bytes vector = {0x04, 0x11, 0x12, 0x00, 0x00, 0x15};
  std::copy(vector.begin(), vector.end(), flash.begin());
  channel.onSend = [&flash](const Bytes& b, ScriptedChannel& ch) {
    if (b[0] == 0x02) ch.Inject(flash, 300);
  };
  ASSERT_EQ(pic.ReadTargetData(), 1);
  // A single read request: 0x02 followed by unit address 0 in three bytes.
  EXPECT_EQ(channel.sends, (std::vector<Bytes>{{0x02, 0x00, 0x00, 0x00}}));
  EXPECT_EQ(sink.Texts('S'),
            std::vector<std::string>{"[Message] : Reading Target Data..\r\n"});
  const uint8_t* block = Row(0).Block();
  // The third instruction, 0xB0 0xB1 0xB2, still comes from the hex file.
  EXPECT_EQ(Bytes(block, block + 9),
            (Bytes{0x12, 0x11, 0x04, 0x15, 0x00, 0x00, 0xB0, 0xB1, 0xB2}));
  // Unit 1 holds the first instruction's upper byte, 0x04, in its high half.
  EXPECT_EQ(Row(0).Unit(1), 0x0400);
}

// A reply one byte short of 1536 counts as a time-out. Five attempts end in the time-out message,
// and a failing flush ends the retries at once.
TEST_F(PicProtocol, ReadTargetDataTimesOut) {
  struct Case {
    const char* name;
    int failFlushFrom;  // 0: never
    size_t requests;
  };
  const Case cases[] = {{"short reply, five attempts", 0, 5},
                        {"flush fails after the first time-out", 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pic.CreateMemory(1);
    sink.events.clear();
    channel.sends.clear();
    // Counting restarts for each case, so failFlushFrom counts from that case's first flush.
    channel.flushRxCalls = 0;
    channel.failFlushRxFrom = c.failFlushFrom;
    channel.onSend = [](const Bytes&, ScriptedChannel& ch) {
      // Every request gets only 1535 bytes.
      ch.Inject(Bytes(1535, 0x00), 10);
    };
    EXPECT_EQ(pic.ReadTargetData(), 0);
    EXPECT_EQ(channel.sends.size(), c.requests);
    EXPECT_EQ(sink.Texts('S').back(), "[Error] : Flash Reading TimeOut!!\r\n");
    EXPECT_EQ(Row(0).empty, 1);  // nothing stored
  }
}

// A 12-byte version reply holding the product code, the application version and the boot version
// as four-byte little-endian fields; byte7 is the last byte of the application version.
Bytes VersionReply(uint8_t byte7) {
  return {0x34, 0x12, 0, 0, 0xC4, 0x09, 0, byte7, 0x10, 0x27, 0, 0};
}

TEST_F(PicProtocol, ReadTargetVersionDecodesTheReply) {
  for (uint8_t byte7 : {uint8_t{0x00}, uint8_t{0x01}}) {
    sink.events.clear();
    channel.onSend = [byte7](const Bytes& b, ScriptedChannel& ch) {
      // Only the 0x10 version request is answered.
      if (b == Bytes{0x10}) ch.Inject(VersionReply(byte7), 20);
    };
    VersionInfo info;
    int flag = -1;
    ASSERT_EQ(pic.ReadTargetVersion(&info, &flag), 1);
    // 0x1234 = 4660, 0x09C4 = 2500 shown as "2.5", and 0x2710 = 10000 shown as "10.0". The flag is
    // 1 when byte 7 is 0 and 0 when it is 1.
    EXPECT_EQ(info.productCode, 4660);
    EXPECT_EQ(info.appVersion, 2500);
    EXPECT_EQ(info.bootVersion, 10000);
    EXPECT_EQ(flag, byte7 == 0 ? 1 : 0);
    EXPECT_EQ(info.productCodeText, "4660");
    EXPECT_EQ(info.appVersionText, "2.5");
    EXPECT_EQ(info.bootVersionText, "10.0");
    EXPECT_EQ(sink.Texts('S'),
              std::vector<std::string>{"[Message] : Target Version Info (P "
                                       "Code:4660, App Ver:2.5, Boot "
                                       "Ver:10.0)\r\n"});
  }
}

// The first reply's end comes after its window: that try fails, and its
// pieces are dropped before the next request, whose reply is taken.
TEST_F(PicProtocol, VersionReplyInPiecesIsReadOnALaterAttempt) {
  const Bytes reply = VersionReply(0);
  channel.onSend = [&reply](const Bytes&, ScriptedChannel& ch) {
    // The first reply comes in two pieces, the second 120 ms after the request, past that
    // attempt's window. Later requests get the whole reply after 5 ms.
    if (ch.sends.size() == 1) {
      ch.Inject(Bytes(reply.begin(), reply.begin() + 7), 40);
      ch.Inject(Bytes(reply.begin() + 7, reply.end()), 120);
    } else {
      ch.Inject(reply, 5);
    }
  };
  VersionInfo info;
  int flag = 0;
  ASSERT_EQ(pic.ReadTargetVersion(&info, &flag), 1);
  EXPECT_EQ(channel.sends, (std::vector<Bytes>{{0x10}, {0x10}}));
  EXPECT_EQ(info.bootVersion, 10000);
}

// With no replies, each request is sent five times, and neither method writes a status line.
TEST_F(PicProtocol, UnansweredVersionRequestsFailSilently) {
  VersionInfo info;
  VersionAddresses addresses;
  int flag = 0;
  EXPECT_EQ(pic.ReadTargetVersion(&info, &flag), 0);
  EXPECT_EQ(channel.sends, std::vector<Bytes>(5, Bytes{0x10}));
  channel.sends.clear();
  EXPECT_EQ(pic.ReadVersionAddresses(&addresses), 0);
  EXPECT_EQ(channel.sends, std::vector<Bytes>(5, Bytes{0x11}));
  EXPECT_TRUE(sink.events.empty());
}

// Three four-byte little-endian addresses: 00 0C 00 00 gives 0xC00, 02 0C 00 00 gives 0xC02, and
// FE 0B 01 00 gives 0x10BFE.
TEST_F(PicProtocol, ReadVersionAddressesDecodesThreeAddresses) {
  channel.onSend = [](const Bytes& b, ScriptedChannel& ch) {
    if (b == Bytes{0x11})
      ch.Inject({0x00, 0x0C, 0, 0, 0x02, 0x0C, 0, 0, 0xFE, 0x0B, 0x01, 0}, 10);
  };
  VersionAddresses a;
  ASSERT_EQ(pic.ReadVersionAddresses(&a), 1);
  EXPECT_EQ(a.productCodeAddress, 0xC00u);
  EXPECT_EQ(a.appVersionAddress, 0xC02u);
  EXPECT_EQ(a.auxAddress, 0x10BFEu);
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
