// The virtual target's protocol, driven by a scripted host in-process on a
// fake clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.h"
#include "target/device_table.h"
#include "inprocess_channel.h"
#include "options.h"
#include "target.h"
#include "files.h"

using vtarget::InProcessChannel;
using vtarget::Options;
using vtarget::Target;
using Bytes = std::vector<uint8_t>;

namespace {

// The 20-byte reset frame that the host job sends. The trace test compares the trace text with its
// first bytes.
const Bytes kPreamble = {0x0C, '0', '0', '0', 'E', '8', 'B', '0', '0', '0',
                         '0',  '0', '0', '0', '0', '0', '2', 'C', 'F', 0x0D};

// The target answers at once here, so that each test sees the protocol's
// bytes at the moment it asks; the wire's timing has tests of its own.
Options For(const std::string& device) {
  // Fails the calling test if the name is not in the device table, and otherwise returns options
  // for that device with wire timing off.
  Options o;
  EXPECT_TRUE(vtarget::SelectDevice(o, device)) << device;
  o.baudEmulation = false;
  return o;
}

// The host side: the job's nudge (the frame at 19200 and at 9600 on
// short-lived channels, 100 ms pauses), a working channel, and requests.
class Host {
 public:
  // clock and target are declared before ch, so both are constructed before the working channel
  // binds to them.
  explicit Host(const Options& o) : target(o), ch(target, clock) {}

  // Returns the time the last preamble was sent.
  uint32_t Nudge(int baud = 115200, int signalType = 0) {
    // last ends up as the time of the 9600 preamble, because the loop sends at 19200 first.
    uint32_t last = 0;
    for (int rate : {19200, 9600}) {
      // Each nudge rate gets its own short-lived channel, which is closed before the next one
      // opens, as the job does.
      InProcessChannel c(target, clock);
      EXPECT_EQ(1, c.Open(rate, 0));
      last = clock.NowMs();
      c.Send(kPreamble.data(), static_cast<int>(kPreamble.size()));
      // The target measures its reset delay from the preamble. The working channel opens 200 ms
      // after the last one, well before the 1000 ms default delay ends.
      clock.SleepMs(100);
      c.Close();
      clock.SleepMs(100);
    }
    // Open returns 1 on success, so the working channel must open after the nudge channels have
    // closed.
    EXPECT_EQ(1, ch.Open(baud, signalType));
    return last;
  }

  // Waits in fake time until n bytes are there (or ms pass); returns all
  // bytes that arrived.
  Bytes Read(size_t n, uint32_t ms = 2000) {
    // Advances the fake clock 1 ms at a time, so the target's timed events run. With ms = 0
    // nothing is waited and only bytes already there are taken.
    for (uint32_t waited = 0;
         ch.BytesAvailable() < static_cast<int>(n) && waited < ms; ++waited)
      clock.SleepMs(1);
    // Takes every byte available, which can be more than n, so callers can see extra bytes such as
    // echo or noise.
    Bytes out(static_cast<size_t>(ch.BytesAvailable()));
    if (!out.empty()) ch.Receive(out.data(), static_cast<int>(out.size()));
    return out;
  }

  void Send(const Bytes& b) { ch.Send(b.data(), static_cast<int>(b.size())); }
  // Send and then read in one step. The result holds whatever arrived within ms, which is empty
  // when the target stays silent.
  Bytes Ask(const Bytes& request, size_t n, uint32_t ms = 2000) {
    Send(request);
    return Read(n, ms);
  }

  // Nudge, start request, confirmation: the bootloader serves commands.
  void Boot(int baud = 115200) {
    Nudge(baud);
    // 3000 ms covers the default 1000 ms reset delay after the nudge.
    ASSERT_EQ(Bytes{0x0A}, Read(1, 3000));
    // Echoing 0x0A confirms the start, after which the bootloader serves commands.
    Send({0x0A});
  }

  FakeClock clock;
  Target target;
  InProcessChannel ch;
};

// 0x03 with a unit address and a block of `rowLength` instructions; the
// instruction k is (k, base byte, 0x00) unless given.
Bytes PicProgramRow(uint32_t unit, int rowLength,
                    const std::vector<std::array<uint8_t, 3>>& head = {}) {
  // The opcode byte and a 24-bit unit address, low byte first, followed by 3 bytes per
  // instruction. With 512 instructions the frame is 4 + 1536 = 1540 bytes.
  Bytes r = {0x03, static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8),
             static_cast<uint8_t>(unit >> 16)};
  for (int k = 0; k < rowLength; ++k) {
    if (static_cast<size_t>(k) < head.size()) {
      r.insert(r.end(), head[k].begin(), head[k].end());
    } else {
      // k is cut to 8 bits, so for rows longer than 256 instructions the first byte wraps; tests
      // that check instructions cast it the same way.
      r.push_back(static_cast<uint8_t>(k));
      // The second byte is bits 8 to 15 of the unit address, so rows at different addresses carry
      // different data; for 0x400 it is 0x04.
      r.push_back(static_cast<uint8_t>(unit >> 8));
      r.push_back(0x00);
    }
  }
  return r;
}

Bytes SamRow(uint8_t cmd, uint16_t address, uint8_t seed) {
  // The opcode byte, then a 16-bit address with the low byte first, then 128 data bytes counting
  // up from seed with 8-bit wrap: 131 bytes in all.
  Bytes r = {cmd, static_cast<uint8_t>(address & 0xFF),
             static_cast<uint8_t>(address >> 8)};
  for (int i = 0; i < 128; ++i) r.push_back(static_cast<uint8_t>(seed + i));
  return r;
}

// ------------------------------------------------------------ reset ---

class ResetDelay : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ResetDelay, AnnouncesOnceTheDelayAfterTheLastPreamble) {
  Options o = For("dsPIC33FJ256GP710");
  o.resetDelayMs = GetParam();
  Host h(o);
  const uint32_t last = h.Nudge();
  // Setting now moves the fake clock straight to that time. One millisecond before the delay ends,
  // nothing has been sent yet.
  h.clock.now = last + GetParam() - 1;
  EXPECT_EQ(0, h.ch.BytesAvailable());
  h.clock.now = last + GetParam();
  EXPECT_EQ(Bytes{0x0A}, h.Read(1, 0));
  // 15 s more with no confirmation brings no second start request.
  h.clock.SleepMs(15000);
  EXPECT_EQ(0, h.ch.BytesAvailable());
  EXPECT_EQ(1, h.target.GetStats().announcements);
  // Both preambles, at 19200 and at 9600, count as resets. The delay runs from the later one.
  EXPECT_EQ(2, h.target.GetStats().resets);
  // With no confirmation sent, the target still waits for it.
  EXPECT_EQ(vtarget::State::WaitingStart, h.target.CurrentState());
}

INSTANTIATE_TEST_SUITE_P(Delays, ResetDelay, ::testing::Values(250u, 1000u, 3000u));

TEST(VirtualTarget, NoResetNeverAnnounces) {
  Options o = For("dsPIC33FJ256GP710");
  o.noReset = true;
  Host h(o);
  h.Nudge();
  EXPECT_TRUE(h.Read(1, 15000).empty());
  EXPECT_EQ(0, h.target.GetStats().announcements);
  // With noReset set, the preambles leave the target in its application.
  EXPECT_EQ(vtarget::State::Application, h.target.CurrentState());
}

TEST(VirtualTarget, PreambleAtTheWorkingRateDoesNotReset) {
  Host h(For("dsPIC33FJ256GP710"));
  // A preamble sent only on a channel opened at the working rate resets nothing.
  ASSERT_EQ(1, h.ch.Open(115200, 0));
  h.Send(kPreamble);
  EXPECT_TRUE(h.Read(1, 5000).empty());
  EXPECT_EQ(0, h.target.GetStats().resets);
  EXPECT_EQ(vtarget::State::Application, h.target.CurrentState());
}

TEST(VirtualTarget, AnnouncementToAClosedLineIsLostButTheTargetStillWaits) {
  Options o = For("dsPIC33FJ256GP710");
  // 100 ms after the preamble the host has closed c and has not yet opened ch, so the start
  // request goes to a closed line.
  o.resetDelayMs = 100;  // announces while the host is between channels
  Host h(o);
  InProcessChannel c(h.target, h.clock);
  ASSERT_EQ(1, c.Open(9600, 0));
  // 20 is the full length of kPreamble.
  c.Send(kPreamble.data(), 20);
  c.Close();
  h.clock.SleepMs(500);
  ASSERT_EQ(1, h.ch.Open(115200, 0));
  // The lost start request is not sent again on the new channel.
  EXPECT_TRUE(h.Read(1, 2000).empty());
  EXPECT_EQ(1, h.target.GetStats().announcements);
  // The target is still waiting, so a late confirmation still starts the bootloader.
  h.Send({0x0A});
  EXPECT_EQ(8u, h.Ask({0x09}, 8).size());
}

// -------------------------------------------------------- handshake ---

TEST(VirtualTarget, AnswersNothingBeforeTheStartConfirmation) {
  Host h(For("dsPIC33FJ256GP710"));
  h.Nudge();
  ASSERT_EQ(Bytes{0x0A}, h.Read(1, 3000));
  // Until the confirmation comes, 0x09, 0x10 and other bytes get no answer.
  EXPECT_TRUE(h.Ask({0x09, 0x10, 0x55}, 1, 500).empty());
  h.Send({0x0A});
  EXPECT_EQ(8u, h.Ask({0x09}, 8).size());
  EXPECT_EQ(vtarget::State::Bootloader, h.target.CurrentState());
}

struct IdCase {
  const char* device;
  Bytes reply;
};

class IdReply : public ::testing::TestWithParam<IdCase> {};

// Bytes 0 and 1 of the 0x09 reply are the device id, low byte first, and the upper nibble of byte
// 5 is the process id. Looking the pair up must give back the same device name.
TEST_P(IdReply, CarriesTheDeviceAndProcessId) {
  Host h(For(GetParam().device));
  h.Boot();
  const Bytes r = h.Ask({0x09}, 8);
  EXPECT_EQ(GetParam().reply, r);
  ASSERT_EQ(8u, r.size());
  const DeviceEntry row = LookupDevice(static_cast<uint16_t>(r[0] | r[1] << 8),
                                       static_cast<uint16_t>(r[5] >> 4));
  ASSERT_NE(nullptr, row.name);
  EXPECT_STREQ(GetParam().device, row.name);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, IdReply,
    ::testing::Values(
        IdCase{"dsPIC33FJ256GP710", {0xFF, 0x00, 0, 0, 0, 0x30, 0, 0}},
        IdCase{"dsPIC30F3012", {0xC1, 0x00, 0, 0, 0, 0x10, 0, 0}},
        IdCase{"dsPIC33FJ128MC204", {0x23, 0x06, 0, 0, 0, 0x30, 0, 0}},
        IdCase{"S3F84ZB", {0x01, 0x00, 0, 0, 0, 0x20, 0, 0}}));

// --------------------------------------------------------- versions ---

TEST(VirtualTarget, PicVersionReplyIsLittleEndianWithTheFlagInByte7) {
  // Byte 7 of the reply is the inverse of the flag: flag 1 sends 0x00 and flag 0 sends 0x01.
  for (int flag : {1, 0}) {
    Options o = For("dsPIC33FJ256GP710");
    o.productCode = 13500;  // 0x34BC
    o.appVersion = 2400;    // 0x0960
    o.bootVersion = 2500;   // 0x09C4
    o.versionFlag = flag;
    Host h(o);
    h.Boot();
    // Product code in bytes 0-1, application version in bytes 4-5 and boot version in bytes 8-9,
    // each low byte first; 13500 = 0x34BC is sent as BC 34.
    const Bytes expected = {0xBC, 0x34, 0, 0, 0x60, 0x09, 0, static_cast<uint8_t>(flag == 1 ? 0x00 : 0x01),
                            0xC4, 0x09, 0, 0};
    EXPECT_EQ(expected, h.Ask({0x10}, 12)) << "flag " << flag;
  }
}

TEST(VirtualTarget, PicAddressReplyIsThreeLittleEndianWords) {
  Options o = For("PIC24FJ128GA010");
  o.productCodeAddress = 0x1234;
  o.appVersionAddress = 0x011236;
  o.auxAddress = 0xBFE;
  Host h(o);
  h.Boot();
  // Each address fills 4 bytes, low byte first, with a zero top byte: 0x011236 is sent as 36 12 01
  // 00.
  const Bytes expected = {0x34, 0x12, 0, 0, 0x36, 0x12, 0x01, 0, 0xFE, 0x0B, 0, 0};
  EXPECT_EQ(expected, h.Ask({0x11}, 12));
}

TEST(VirtualTarget, SamVersionReplyIsHighByteFirst) {
  Options o = For("S3F828B");
  o.productCode = 0x1234;
  o.appVersion = 2500;   // 0x09C4
  o.bootVersion = 2000;  // 0x07D0
  Host h(o);
  h.Boot();
  // The SAM order is high byte first: 0x1234 is sent as 12 34, and 2500 = 0x09C4 as 09 C4.
  const Bytes expected = {0x12, 0x34, 0, 0, 0x09, 0xC4, 0, 0, 0x07, 0xD0, 0, 0};
  EXPECT_EQ(expected, h.Ask({0x10}, 12));
  // The family has no address or read command.
  EXPECT_TRUE(h.Ask({0x11}, 1, 500).empty());
  EXPECT_TRUE(h.Ask({0x02, 0, 0, 0}, 1, 500).empty());
}

TEST(VirtualTarget, SilentVersionRequestsWhenConfigured) {
  Options o = For("dsPIC33FJ256GP710");
  // answerAddresses off silences 0x11, and noVersionReply silences 0x10.
  o.answerAddresses = false;
  o.faults.noVersionReply = true;
  Host h(o);
  h.Boot();
  EXPECT_TRUE(h.Ask({0x11}, 1, 1000).empty());
  EXPECT_TRUE(h.Ask({0x10}, 1, 1000).empty());
  EXPECT_EQ(8u, h.Ask({0x09}, 8).size());  // still serving
}

// ------------------------------------------------------------- read ---

TEST(VirtualTarget, ReadSendsInstructionsUpperByteFirst) {
  Host h(For("dsPIC33FJ256GP710"));
  h.Boot();
  // The reset vector at 0 (GOTO 0x000200), then erased memory.
  Bytes r = h.Ask({0x02, 0, 0, 0}, 1536);
  ASSERT_EQ(1536u, r.size());
  // Upper byte first: the reset vector's instruction 0x040200 is sent as 04 02 00, the next
  // instruction as 00 00 00, and erased memory as FF FF FF.
  EXPECT_EQ((Bytes{0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}),
            Bytes(r.begin(), r.begin() + 9));
  // Instructions written as d0 d1 d2 come back as d2 d1 d0.
  ASSERT_EQ(Bytes{0x01}, h.Ask(PicProgramRow(0x400, 512, {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}}), 1));
  r = h.Ask({0x02, 0x00, 0x04, 0x00}, 1536);
  ASSERT_EQ(1536u, r.size());
  // Instruction 2 of the row was left at its default (2, 0x04, 0x00), which reads back as 00 04
  // 02.
  EXPECT_EQ((Bytes{0x33, 0x22, 0x11, 0x66, 0x55, 0x44, 0x00, 0x04, 0x02}),
            Bytes(r.begin(), r.begin() + 9));
}

// ------------------------------------------------------- row writes ---

struct RowCase {
  const char* device;
  int rowLength;
};

class ProgramRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(ProgramRow, LandsInProgramMemory) {
  const int len = GetParam().rowLength;
  Host h(For(GetParam().device));
  h.Boot();
  // Each instruction takes 2 units, so row 3 starts at 3 * len * 2: 0xC00 for 512-instruction rows
  // and 0xC0 for 32-instruction rows.
  const uint32_t base = 3u * static_cast<uint32_t>(len) * 2;  // row 3
  ASSERT_EQ(Bytes{0x01}, h.Ask(PicProgramRow(base, len), 1));
  for (int k : {0, 1, len - 1}) {
    const auto ins = h.target.ProgramInstruction(base + 2u * static_cast<uint32_t>(k));
    // Instruction k sits at base + 2k; the expected bytes are built the same way PicProgramRow
    // builds them.
    EXPECT_EQ((std::array<uint8_t, 3>{static_cast<uint8_t>(k), static_cast<uint8_t>(base >> 8), 0x00}), ins)
        << "instruction " << k;
  }
  // The rows around it stay erased.
  EXPECT_EQ((std::array<uint8_t, 3>{0xFF, 0xFF, 0xFF}), h.target.ProgramInstruction(base - 2));
  EXPECT_EQ((std::array<uint8_t, 3>{0xFF, 0xFF, 0xFF}), h.target.ProgramInstruction(base + 2u * static_cast<uint32_t>(len)));
  // Only rows that were accepted count.
  EXPECT_EQ(1, h.target.GetStats().programRows);
}

INSTANTIATE_TEST_SUITE_P(Families, ProgramRow,
                         ::testing::Values(RowCase{"dsPIC33FJ256GP710", 512},
                                           RowCase{"dsPIC30F6014", 32},
                                           RowCase{"PIC24HJ256GP610", 512}));

TEST(VirtualTarget, EepromRowLandsAsWords) {
  Host h(For("dsPIC30F6014"));
  h.Boot();
  // The frame is opcode 0x05, then the unit address 0x7FF020 with the low byte first, then 32 data
  // bytes.
  Bytes req = {0x05, 0x20, 0xF0, 0x7F};  // unit 0x7FF020
  for (int i = 0; i < 32; ++i) req.push_back(static_cast<uint8_t>(0xA0 + i));
  ASSERT_EQ(Bytes{0x01}, h.Ask(req, 1));
  // Bytes are paired into words, low byte first: A0 A1 gives 0xA1A0. The 32 bytes fill 16 words at
  // units 0x7FF020 to 0x7FF03E.
  EXPECT_EQ(0xA1A0, h.target.EepromWord(0x7FF020));
  EXPECT_EQ(0xA3A2, h.target.EepromWord(0x7FF022));
  EXPECT_EQ(0xBFBE, h.target.EepromWord(0x7FF03E));
  // The word after the row stays erased.
  EXPECT_EQ(0xFFFF, h.target.EepromWord(0x7FF040));
  EXPECT_EQ(1, h.target.GetStats().eepromRows);
}

TEST(VirtualTarget, RetriedConfigurationRegisterKeepsItsIndex) {
  Options o = For("dsPIC33FJ256GP710");
  // The 0x07 frame and the two 0xFF frames after it count as row writes 1 to 3.
  o.faults.nackRow = 3;  // the third row write is register 2
  o.faults.nackTimes = 1;
  Host h(o);
  h.Boot();
  // 0x07 starts the configuration sequence with register 0. Each following 0xFF frame writes the
  // next register, low byte first.
  EXPECT_EQ(Bytes{0x01}, h.Ask({0x07, 0xFF, 0x10, 0x11}, 1));
  EXPECT_EQ(Bytes{0x01}, h.Ask({0xFF, 0x20, 0x21}, 1));
  EXPECT_EQ(Bytes{0x00}, h.Ask({0xFF, 0x30, 0x31}, 1));
  // Sending the refused frame again lands in register 2, not register 3.
  EXPECT_EQ(Bytes{0x01}, h.Ask({0xFF, 0x30, 0x31}, 1));
  EXPECT_EQ(Bytes{0x01}, h.Ask({0xFF, 0x40, 0x41}, 1));
  EXPECT_EQ(0x1110, h.target.ConfigRegister(0));
  EXPECT_EQ(0x2120, h.target.ConfigRegister(1));
  EXPECT_EQ(0x3130, h.target.ConfigRegister(2));
  EXPECT_EQ(0x4140, h.target.ConfigRegister(3));
  EXPECT_EQ(0xFFFF, h.target.ConfigRegister(4));
  // The refused attempt is not counted as a configuration write.
  EXPECT_EQ(4, h.target.GetStats().configWrites);
  EXPECT_EQ(1, h.target.GetStats().nacks);
  // A new 0x07 starts over at register 0.
  EXPECT_EQ(Bytes{0x01}, h.Ask({0x07, 0xFF, 0x55, 0x66}, 1));
  EXPECT_EQ(0x6655, h.target.ConfigRegister(0));
  // Register 1 keeps the value it had before the new sequence.
  EXPECT_EQ(0x2120, h.target.ConfigRegister(1));
}

TEST(VirtualTarget, SamRowsLandInFlashEepromAndFuses) {
  Host h(For("S3F828B"));
  h.Boot();
  // Flash row at 0x0180: the byte at 0x01FF is the last of the 128 bytes, seed + 127 = 0x7F.
  EXPECT_EQ(Bytes{0x01}, h.Ask(SamRow(0x03, 0x0180, 0x00), 1));
  EXPECT_EQ(Bytes{0x01}, h.Ask(SamRow(0x05, 0x0080, 0x40), 1));
  EXPECT_EQ(Bytes{0x01}, h.Ask({0x07, 1, 2, 3, 4}, 1));
  EXPECT_EQ(Bytes{0x01}, h.Ask({0x07, 0xFF, 0xFF, 0xFF, 9}, 1));
  EXPECT_EQ(0x00, h.target.SamByte(0x0180));
  EXPECT_EQ(0x7F, h.target.SamByte(0x01FF));
  EXPECT_EQ(0xFF, h.target.SamByte(0x0200));
  // EEPROM bytes are read at 0x10000 plus their offset. Offset 0x85 is byte 5 of the row at 0x80:
  // 0x40 + 5 = 0x45.
  EXPECT_EQ(0x45, h.target.SamByte(0x10085));  // EEPROM offset 0x85
  // Unlike the PIC sequence, each SAM 0x07 frame takes the next 4-byte fuse slot. The first frame
  // fills slot 0, the second slot 1, and slot 2 stays erased.
  EXPECT_EQ((std::array<uint8_t, 4>{1, 2, 3, 4}), h.target.FuseBytes(0));
  EXPECT_EQ((std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 9}), h.target.FuseBytes(1));
  EXPECT_EQ((std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}), h.target.FuseBytes(2));
  const auto s = h.target.GetStats();
  EXPECT_EQ(1, s.programRows);
  EXPECT_EQ(1, s.eepromRows);
  // The flash row and the EEPROM row are counted apart; the two fuse frames count as configuration
  // writes.
  EXPECT_EQ(2, s.configWrites);
}

TEST(VirtualTarget, WritesOutsideTheMemoryAreRefused) {
  Host pic(For("dsPIC30F6014"));  // 0x18000 program units
  pic.Boot();
  // The row starts at 0x18000, just past the end of program memory, and is refused with 0x00.
  EXPECT_EQ(Bytes{0x00}, pic.Ask(PicProgramRow(0x18000, 32), 1));
  Bytes eeprom = {0x05, 0x00, 0x00, 0x80};  // unit 0x800000
  eeprom.resize(4 + 32, 0x12);
  EXPECT_EQ(Bytes{0x00}, pic.Ask(eeprom, 1));
  Host sam(For("S3F828B"));  // 16 KiB EEPROM
  sam.Boot();
  // A 128-byte row at 0x3F81 would end at 0x4001, past the 16 KiB (0x4000-byte) EEPROM. At 0x3F80
  // it ends exactly at 0x4000 and is accepted.
  EXPECT_EQ(Bytes{0x00}, sam.Ask(SamRow(0x05, 0x3F81, 0), 1));
  EXPECT_EQ(Bytes{0x01}, sam.Ask(SamRow(0x05, 0x3F80, 0), 1));
}

// ----------------------------------------------------------- restart ---

TEST(VirtualTarget, BootloaderImageChangesOnlyTheBootVersion) {
  Options o = For("dsPIC33FJ256GP710");
  o.productCode = 13600;
  o.appVersion = 2400;
  o.bootVersion = 2000;
  Host h(o);
  h.Boot();
  // Row 3 holds unit 0xC00: product code, version 2500, "BL".
  ASSERT_EQ(Bytes{0x01}, h.Ask(PicProgramRow(0xC00, 512, {{0xBC, 0x34, 0x00}, {0xC4, 0x09, 0x00}, {0x42, 0x4C, 0x00}}), 1));
  // 0x08 restarts the unit, which then reads its identity from the rows written.
  h.Send({0x08});
  // Only the boot version changes, to 2500. The product code and application version keep their
  // configured values.
  EXPECT_EQ(2500, h.target.BootVersion());
  EXPECT_EQ(13600, h.target.ProductCode());
  EXPECT_EQ(2400, h.target.AppVersion());
  EXPECT_EQ(vtarget::State::Application, h.target.CurrentState());
  // The application ignores the bootloader's commands...
  EXPECT_TRUE(h.Ask({0x09}, 1, 1000).empty());
  h.ch.Close();
  // ...until the next preamble resets it again.
  h.Boot();
  const Bytes v = h.Ask({0x10}, 12);
  ASSERT_EQ(12u, v.size());
  // After the next reset, bytes 8 and 9 of the version reply carry the new boot version.
  EXPECT_EQ(2500, v[8] | v[9] << 8);
  const auto s = h.target.GetStats();
  // One restart and two start requests: one before the image was written and one after.
  EXPECT_EQ(1, s.restarts);
  EXPECT_EQ(2, s.announcements);
}

TEST(VirtualTarget, ApplicationImageSetsProductVersionAndFlag) {
  for (uint8_t upper : {0x00, 0x01}) {
    Host h(For("dsPIC33FJ256GP710"));
    h.Boot();
    // 13650 = 0x3552, 2600 = 0x0A28; no "BL" at 0xC04.
    ASSERT_EQ(Bytes{0x01}, h.Ask(PicProgramRow(0xC00, 512, {{0x52, 0x35, 0x00}, {0x28, 0x0A, upper}, {0x00, 0x00, 0x00}}), 1));
    h.Send({0x08});
    EXPECT_EQ(13650, h.target.ProductCode());
    EXPECT_EQ(2600, h.target.AppVersion());
    EXPECT_EQ(upper == 0 ? 1 : 0, h.target.VersionFlag());
    // No boot version is written here, so the target reports 2500.
    EXPECT_EQ(2500, h.target.BootVersion());
  }
}

TEST(VirtualTarget, IdentityComesFromTheConfiguredAddresses) {
  Options o = For("dsPIC33FJ256GP710");
  o.productCodeAddress = 0x1000;
  o.appVersionAddress = 0x1002;
  Host h(o);
  h.Boot();
  // Unit 0x1000 lies in row 4 (units 0x1000..0x13FF).
  ASSERT_EQ(Bytes{0x01}, h.Ask(PicProgramRow(0x1000, 512, {{0x78, 0x35, 0x00}, {0xD0, 0x07, 0x00}}), 1));
  h.Send({0x08});
  EXPECT_EQ(0x3578, h.target.ProductCode());
  // 0x07D0 = 2000.
  EXPECT_EQ(2000, h.target.AppVersion());
}

TEST(VirtualTarget, RestartWithoutRowWritesKeepsTheIdentity) {
  Options o = For("dsPIC33FJ256GP710");
  o.productCode = 13500;
  o.appVersion = 2400;
  o.versionFlag = 0;
  Host h(o);
  h.Boot();
  // 0x08 with no rows written leaves the configured identity as it was.
  h.Send({0x08});
  EXPECT_EQ(13500, h.target.ProductCode());
  EXPECT_EQ(2400, h.target.AppVersion());
  EXPECT_EQ(0, h.target.VersionFlag());
  EXPECT_EQ(1, h.target.GetStats().restarts);
}

// -------------------------------------------------------------- echo ---

TEST(VirtualTarget, EchoModeReturnsEveryHostByteBeforeTheAnswer) {
  Options o = For("dsPIC33FJ256GP710");
  o.echo = true;
  Host h(o);
  h.Nudge();
  ASSERT_EQ(Bytes{0x0A}, h.Read(1, 3000));
  // The confirmation is echoed before anything else.
  EXPECT_EQ(Bytes{0x0A}, h.Ask({0x0A}, 1));
  // The request byte 0x09 comes back ahead of the 8-byte ID reply, making 9 bytes.
  EXPECT_EQ((Bytes{0x09, 0xFF, 0x00, 0, 0, 0, 0x30, 0, 0}), h.Ask({0x09}, 9));
  // A one-wire channel throws the echo away: only the answer remains.
  h.ch.Close();
  // Signal type 1 opens the one-wire channel.
  ASSERT_EQ(1, h.ch.Open(115200, 1));
  EXPECT_EQ((Bytes{0xFF, 0x00, 0, 0, 0, 0x30, 0, 0}), h.Ask({0x09}, 8));
}

// ------------------------------------------------------------ faults ---

TEST(VirtualTarget, NacksTheNthRowKTimes) {
  Options o = For("dsPIC30F6014");
  o.faults.nackRow = 2;
  o.faults.nackTimes = 3;
  Host h(o);
  h.Boot();
  EXPECT_EQ(Bytes{0x01}, h.Ask(PicProgramRow(0, 32), 1));
  for (int i = 0; i < 3; ++i) {
    // Rows are 32 instructions, so the second row starts at unit 64. Each refusal leaves it
    // erased.
    EXPECT_EQ(Bytes{0x00}, h.Ask(PicProgramRow(64, 32), 1)) << "attempt " << i;
    EXPECT_EQ((std::array<uint8_t, 3>{0xFF, 0xFF, 0xFF}), h.target.ProgramInstruction(64));
  }
  EXPECT_EQ(Bytes{0x01}, h.Ask(PicProgramRow(64, 32), 1));
  EXPECT_EQ(Bytes{0x01}, h.Ask(PicProgramRow(128, 32), 1));
  EXPECT_EQ((std::array<uint8_t, 3>{0x00, 0x00, 0x00}), h.target.ProgramInstruction(64));
  // The three refused attempts are not counted as rows. Rows 0, 64 and 128 were accepted.
  EXPECT_EQ(3, h.target.GetStats().nacks);
  EXPECT_EQ(3, h.target.GetStats().programRows);
}

TEST(VirtualTarget, GarbageBeforeTheAck) {
  Options o = For("S3F828B");
  // Probability 1.0 puts noise before every ACK. A fixed seed makes the noise bytes repeat from
  // run to run.
  o.faults.garbageBeforeAck = 1.0;
  o.faults.seed = 7;
  Host h(o);
  h.Boot();
  for (uint16_t row = 0; row < 4; ++row) {
    // Up to 3 noise bytes may come before the ACK, so the read waits for up to 4 bytes.
    const Bytes r = h.Ask(SamRow(0x03, static_cast<uint16_t>(row * 128), 0), 4, 200);
    ASSERT_GE(r.size(), 2u);
    ASSERT_LE(r.size(), 4u);
    EXPECT_EQ(0x01, r.back());
    // Noise never takes the value of an ACK (0x01) or a NACK (0x00), so a host can skip it.
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      EXPECT_NE(0x00, r[i]);
      EXPECT_NE(0x01, r[i]);
    }
  }
}

TEST(VirtualTarget, DroppedAckStillWritesTheRow) {
  Options o = For("S3F828B");
  o.faults.dropAck = 1.0;
  Host h(o);
  h.Boot();
  EXPECT_TRUE(h.Ask(SamRow(0x03, 0, 0x20), 1, 1000).empty());
  EXPECT_EQ(0x20, h.target.SamByte(0));
  EXPECT_EQ(1, h.target.GetStats().droppedAcks);
  // A row whose ACK was dropped is written but not counted in programRows.
  EXPECT_EQ(0, h.target.GetStats().programRows);
}

TEST(VirtualTarget, ShortReadSendsFewerBytes) {
  Options o = For("dsPIC33FJ256GP710");
  o.faults.shortRead = 1000;
  Host h(o);
  h.Boot();
  // 1000 of the 1536 bytes come, even with 3 s to wait.
  EXPECT_EQ(1000u, h.Ask({0x02, 0, 0, 0}, 1536, 3000).size());
}

TEST(VirtualTarget, HangsUpInTheMiddleOfProgramming) {
  Options o = For("dsPIC30F6014");
  o.faults.hangUpAfterRows = 2;
  Host h(o);
  h.Boot();
  EXPECT_EQ(Bytes{0x01}, h.Ask(PicProgramRow(0, 32), 1));
  EXPECT_EQ(Bytes{0x01}, h.Ask(PicProgramRow(64, 32), 1));
  EXPECT_FALSE(h.target.HungUp());
  // The third row is written to a target that has hung up, and gets no answer.
  EXPECT_TRUE(h.Ask(PicProgramRow(128, 32), 1, 1000).empty());
  EXPECT_TRUE(h.target.HungUp());
  EXPECT_TRUE(h.Ask({0x09}, 1, 1000).empty());
  h.ch.Close();
  h.Nudge();  // not even a preamble brings it back
  // Once hung up, the target ignores preambles too.
  EXPECT_TRUE(h.Read(1, 3000).empty());
}

TEST(VirtualTarget, UnknownIdMatchesNoRow) {
  Options o = For("dsPIC33FJ256GP710");
  o.faults.unknownId = true;
  Host h(o);
  h.Boot();
  const Bytes r = h.Ask({0x09}, 8);
  ASSERT_EQ(8u, r.size());
  // With unknownId set, the id pair in the reply finds no entry in the device table.
  EXPECT_EQ(nullptr, LookupDevice(static_cast<uint16_t>(r[0] | r[1] << 8),
                                  static_cast<uint16_t>(r[5] >> 4))
                         .name);
}

TEST(VirtualTarget, SplitRepliesArriveInPiecesButWhole) {
  Options o = For("dsPIC33FJ256GP710");
  o.faults.splitReplyMs = 20;
  Host h(o);
  h.Boot();
  h.Send({0x09});
  h.clock.SleepMs(5);
  // 5 ms after the request the reply is still incomplete.
  EXPECT_LT(h.ch.BytesAvailable(), 8);
  // Within 200 ms all 8 bytes arrive, in order.
  EXPECT_EQ((Bytes{0xFF, 0x00, 0, 0, 0, 0x30, 0, 0}), h.Read(8, 200));
}

TEST(VirtualTarget, NoiseComesHalfTheResetDelayBeforeTheStartRequest) {
  Options o = For("dsPIC33FJ256GP710");
  o.faults.noiseBeforeAnnounce = 1;
  Host h(o);
  const uint32_t last = h.Nudge();
  // The noise byte comes at half the default 1000 ms delay: last + 500.
  h.clock.now = last + 500;
  const Bytes noise = h.Read(1, 0);
  ASSERT_EQ(1u, noise.size());
  EXPECT_NE(0x0A, noise[0]);
  h.clock.now = last + 999;
  EXPECT_EQ(0, h.ch.BytesAvailable());
  // The start request still comes on time, at last + 1000.
  h.clock.now = last + 1000;
  EXPECT_EQ(Bytes{0x0A}, h.Read(1, 0));
}

// ---------------------------------------------------- baud emulation ---

TEST(VirtualTarget, BaudEmulationDeliversTenBitsAByte) {
  Options o = For("dsPIC33FJ256GP710");
  o.baudEmulation = true;
  Host h(o);
  // At 10 bits a byte, one byte at 9600 baud takes 10 / 9600 s, about 1.0417 ms.
  h.Boot(9600);  // a byte takes 1.0417 ms
  // Lets the confirmation byte sent by Boot finish crossing, so the timing below starts from an
  // idle line.
  h.clock.SleepMs(10);
  const uint32_t t = h.clock.NowMs();
  h.Send({0x09});
  // The request crosses in 1.04 ms, reply byte k completes at 1.04 * (1 + k).
  h.clock.now = t + 9;
  // Reply byte 7 completes at 1.04 * 8 = 8.33 ms and byte 8 at 1.04 * 9 = 9.38 ms, so at t + 9
  // seven bytes are there.
  EXPECT_EQ(7, h.ch.BytesAvailable());
  h.clock.now = t + 10;
  EXPECT_EQ(8, h.ch.BytesAvailable());
}

TEST(VirtualTarget, BaudEmulationAcksAfterTheRowCrossedAndTheWriteTime) {
  Options o = For("dsPIC33FJ256GP710");
  o.baudEmulation = true;
  o.flashWriteMs = 5;
  Host h(o);
  h.Boot(115200);
  h.clock.SleepMs(10);
  const uint32_t t = h.clock.NowMs();
  h.Send(PicProgramRow(0, 512));
  // 1540 bytes at 115200 baud take 133.68 ms, then 5 ms of writing, then
  // the ACK's own 0.09 ms: complete at 138.77 ms.
  h.clock.now = t + 138;
  EXPECT_EQ(0, h.ch.BytesAvailable());
  h.clock.now = t + 139;
  EXPECT_EQ(Bytes{0x01}, h.Read(1, 0));
}

// ----------------------------------------------------------- channel ---

TEST(InProcessChannelTest, OpensExclusivelyAndCanBeMadeToFail) {
  FakeClock clock;
  Target target(For("dsPIC33FJ256GP710"));
  InProcessChannel a(target, clock), b(target, clock);
  ASSERT_EQ(1, a.Open(115200, 0));
  // A second channel cannot open while the first is open.
  EXPECT_EQ(0, b.Open(115200, 0));
  a.Close();
  // Closing a channel that is already closed does nothing.
  a.Close();
  EXPECT_EQ(1, b.Open(19200, 0));
  // The target takes the host's rate from the channel that opened last.
  EXPECT_EQ(19200, target.HostBaudRate());
  b.Close();
  InProcessChannel c(target, clock);
  // openResult forces Open to fail. The failed channel leaves the target with no host and has
  // nothing to read or flush.
  c.openResult = 0;
  EXPECT_EQ(0, c.Open(115200, 0));
  EXPECT_FALSE(target.HostIsOpen());
  EXPECT_FALSE(c.FlushRx());
  EXPECT_EQ(0, c.BytesAvailable());
}

TEST(InProcessChannelTest, ClosingDropsBytesTheHostHadNotRead) {
  Host h(For("dsPIC33FJ256GP710"));
  h.Boot();
  h.Send({0x09});
  // The 8-byte reply has arrived by now but is not read before the channel closes.
  h.clock.SleepMs(10);
  h.ch.Close();
  ASSERT_EQ(1, h.ch.Open(115200, 0));
  // Reopening the channel does not bring back the unread reply.
  EXPECT_EQ(0, h.ch.BytesAvailable());
  EXPECT_EQ(8u, h.Ask({0x09}, 8).size());  // the target is still serving
}

// ----------------------------------------------------------- records ---

TEST(VirtualTarget, DumpIsIntelHexInTheImageAddressing) {
  Host h(For("dsPIC33FJ256GP710"));
  h.Boot();
  ASSERT_EQ(Bytes{0x01}, h.Ask(PicProgramRow(0xC00, 512, {{0xBC, 0x34, 0x00}, {0xC4, 0x09, 0x00}, {0x42, 0x4C, 0x00}}), 1));
  ASSERT_EQ(Bytes{0x01}, h.Ask({0x07, 0xFF, 0xCF, 0x00}, 1));
  const std::string path = ::testing::TempDir() + "vtarget_dump.hex";
  std::string error;
  ASSERT_TRUE(h.target.WriteDump(path, error)) << error;
  const std::string hex = ReadFile(path);
  // Unit 0xC00 is HEX byte address 0x1800: d0 d1 d2 00 per instruction.
  EXPECT_NE(std::string::npos, hex.find("\r\n:10180000BC340000C4090000424C0000"));
  // The reset vector at 0, the configuration register at 0x1F00000.
  EXPECT_EQ(0u, hex.find(":1000000000020400000000"));
  // An extended linear address record for 0x01F0 places the configuration register at 0x1F00000.
  // Its value 0x00CF is written as CF 00 with zero padding.
  EXPECT_NE(std::string::npos, hex.find(":0200000401F0"));
  EXPECT_NE(std::string::npos, hex.find(":10000000CF000000"));
  // 13 is the length of the end-of-file record ":00000001FF\r\n", so the record must close the
  // file.
  EXPECT_EQ(hex.size() - 13, hex.rfind(":00000001FF\r\n"));
  // A path that cannot be written makes WriteDump return false, with the path named in the error.
  EXPECT_FALSE(h.target.WriteDump("/nonexistent-dir/x.hex", error));
  EXPECT_NE(std::string::npos, error.find("/nonexistent-dir/x.hex"));
  std::remove(path.c_str());
}

TEST(VirtualTarget, TraceRecordsBothDirections) {
  const std::string path = ::testing::TempDir() + "vtarget_trace.txt";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  {
    Host h(For("dsPIC33FJ256GP710"));
    h.target.SetTrace(f);
    h.Boot();
    h.Ask({0x09}, 8);
    // Trace output is turned off before the Host goes, so nothing is written to the file after
    // this point.
    h.target.SetTrace(nullptr);
  }
  std::fclose(f);
  const std::string trace = ReadFile(path);
  // Each trace line gives the direction, the byte count and the bytes in lower-case hex.
  EXPECT_NE(std::string::npos, trace.find("host->target 20: 0c 30 30 30 45"));
  EXPECT_NE(std::string::npos, trace.find("target->host 1: 0a\n"));
  EXPECT_NE(std::string::npos, trace.find("host->target 1: 09\n"));
  EXPECT_NE(std::string::npos, trace.find("target->host 8: ff 00 00 00 00 30 00 00\n"));
  std::remove(path.c_str());
}

}  // namespace
