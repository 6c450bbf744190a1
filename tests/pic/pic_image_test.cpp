// The PIC image: HEX parsing into the row table, row look-up, packing and
// the product-code / version scan.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fakes.h"
#include "hex_text.h"
#include "target/pic/pic_programmer.h"

namespace {

// Status line that the buffer and file reads emit first; every expected line list in these tests
// starts with it.
const std::string kReading = "[Message] : Reading HexFile \r\n";

// Fixture wiring a fake clock, a scripted channel, a recording sink and a prompt into one
// programmer; each test rebuilds the row table through Create before parsing.
class PicImage : public ::testing::Test {
 protected:
  // The sink is attached before CreateMemory, so status lines from building the table and from
  // later reads are recorded; the family picks the row geometry that RowTableLayout checks.
  void Create(int family) {
    pic.statusSink = &sink;
    pic.CreateMemory(family);
  }
  // Passes the whole string as the buffer length; in these tests ReadHexBuffer returns 1 when the
  // parse succeeds and 0 when it fails.
  int Parse(const std::string& text) {
    return pic.ReadHexBuffer(text.data(), static_cast<int>(text.size()));
  }
  // Table entries are reached through a base pointer, so rows are downcast to get at the PIC row
  // fields.
  CMemoryPIC& Row(int i) { return static_cast<CMemoryPIC&>(*pic.memory[i]); }
  // Only status entries tagged 'S' are compared; progress entries carry other tags.
  std::vector<std::string> Lines() { return sink.Texts('S'); }

  // Declaration order matters: the channel takes the clock, and the programmer takes the channel,
  // clock and prompt, so these members must be constructed first.
  FakeClock clock;
  ScriptedChannel channel{clock};
  RecordingSink sink;
  ScriptedPrompt prompt;
  CProgramerPIC pic{&channel, clock, prompt};
};

// Checks the 1672-row table: program rows 0..1535, EEPROM rows 1536..1663 and configuration rows
// 1664..1671, each starting empty with erased units.
TEST_F(PicImage, RowTableLayout) {
  struct Case {
    int family, index, kind, rowIndex, length, base, blockSize;
  };
  // Program rows step by 2 × rowLength units: family 0 rows hold 32 instructions, so row 1535
  // starts at 1535 × 64, and families 1 and 3 hold 512, so row 1 starts at 0x400. EEPROM rows step
  // by 32 units from 0x7FF000. Configuration row 7 starts at 0xF80000 + 2 × 7 = 0xF8000E.
  // blockSize is the packed byte count: 32 × 3 = 96 or 512 × 3 = 1536 for program rows, 16 × 2 =
  // 32 for EEPROM rows, and 3 per register.
  const Case cases[] = {
      {0, 0, kRowProgram, 0, 32, 0, 96},
      {0, 1535, kRowProgram, 1535, 32, 1535 * 64, 96},
      {1, 1, kRowProgram, 1, 512, 0x400, 1536},
      {3, 1535, kRowProgram, 1535, 512, 1535 * 1024, 1536},
      {1, 1536, kRowEeprom, 0, 16, 0x7FF000, 32},
      {1, 1663, kRowEeprom, 127, 16, 0x7FF000 + 32 * 127, 32},
      {0, 1664, kRowConfig, 0, 16, 0xF80000, 3},
      {2, 1671, kRowConfig, 7, 16, 0xF8000E, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Create(c.family);
    // The row count is the same for every family tested; only the lengths and bases change.
    ASSERT_EQ(pic.memory.size(), 1672u);
    CMemoryPIC& r = Row(c.index);
    EXPECT_EQ(r.family, c.family);
    EXPECT_EQ(r.rowKind, c.kind);
    EXPECT_EQ(r.rowIndex, c.rowIndex);
    EXPECT_EQ(r.rowLength, c.length);
    EXPECT_EQ(r.baseAddress, c.base);
    EXPECT_EQ(r.blockSize, c.blockSize);
    EXPECT_EQ(r.empty, 1);
    // A fresh row reads erased (0xFFFF) through Unit, even though GetImageWord on a row without
    // data yields 0, as DataRecordsFillUnitsAndHighestAddress shows.
    EXPECT_EQ(r.Unit(0), 0xFFFF);
  }
}

// RowIndexFor must give the same answer as a linear scan that takes the first row whose Covers
// accepts the address, including -1 for addresses that no row covers.
TEST_F(PicImage, RowIndexForAgreesWithSearchInTableOrder) {
  for (int family : {0, 1}) {
    Create(family);
    // Fixed probes: a negative address and INT_MAX, the units just below and just above the EEPROM
    // span, the unit just below and just past the configuration rows, and the program-memory ends
    // of families 1 and 0.
    std::vector<int> addresses = {-1, INT_MAX, 0x7FEFFF, 0x800000, 0xF7FFFF,
                                  0xF80010, 0x17FFFF, 0x180000, 0x17FFF,
                                  0x18000};
    for (const auto& row : pic.memory) {
      // A configuration row covers only its two units; program and EEPROM rows cover 2 × rowLength
      // units, so row 0 of family 1 ends at unit 0x3FF.
      const int last = row->rowKind == kRowConfig
                           ? row->baseAddress + 1
                           : row->baseAddress + 2 * row->rowLength - 1;
      // Each row is probed on both sides of each edge and at its midpoint, so an off-by-one at any
      // row boundary shows up.
      for (int a : {row->baseAddress - 1, row->baseAddress, last, last + 1,
                    (row->baseAddress + last) / 2}) {
        addresses.push_back(a);
      }
    }
    for (int a : addresses) {
      int expected = -1;
      // Reference answer: the first covering row in table order, or -1.
      for (size_t i = 0; i < pic.memory.size(); ++i) {
        if (Row(static_cast<int>(i)).Covers(a)) {
          expected = static_cast<int>(i);
          break;
        }
      }
      ASSERT_EQ(pic.RowIndexFor(a), expected)
          << "family " << family << " address 0x" << std::hex << a;
    }
  }
}

// A data record stores its bytes as big-endian two-byte units at half its byte address.
TEST_F(PicImage, DataRecordsFillUnitsAndHighestAddress) {
  Create(1);
  // The first record fills units 0..3 from byte 0. The second starts at byte 0x0810, which is unit
  // 0x408, in row 1 of family 1 since its rows span 0x400 units.
  const std::string text =
      HexRecord(0, 0x0000, {0x00, 0x01, 0x02, 0x00, 0x03, 0x04, 0x05, 0x00}) +
      HexRecord(0, 0x0810, {0xAB, 0xCD}) + HexEnd();
  EXPECT_EQ(Parse(text), 1);
  EXPECT_EQ(Lines(), std::vector<std::string>{kReading});
  // Bytes 0x00, 0x01 become unit 0 = 0x0001, and bytes 0x02, 0x00 become unit 1 = 0x0200.
  EXPECT_EQ(pic.GetImageWord(0), 0x0001);
  EXPECT_EQ(pic.GetImageWord(1), 0x0200);
  EXPECT_EQ(pic.GetImageWord(3), 0x0500);
  EXPECT_EQ(pic.GetImageWord(0x408), 0xABCD);
  // highestAddress follows the highest program unit stored, which here is the single unit at
  // 0x408.
  EXPECT_EQ(pic.highestAddress, 0x408);
  // Unwritten unit of a written row: erased; row without data: 0.
  EXPECT_EQ(pic.GetImageWord(4), 0xFFFF);
  EXPECT_EQ(pic.GetImageWord(0x800), 0);
  EXPECT_EQ(Row(2).empty, 1);
  // Unit 0x900000 lies past program memory and below the EEPROM rows, in no row at all, and also
  // reads 0.
  EXPECT_EQ(pic.GetImageWord(0x900000), 0);
}

// Family 0 has 1536 × 64 = 0x18000 program units, and families 1 and 3 have 1536 × 1024 =
// 0x180000. A 4-byte record covers two units, so in family 0 a record at 0x17FFE just fits and one
// at 0x18000 does not.
TEST_F(PicImage, ProgramMemoryLimitDependsOnFamily) {
  struct Case {
    int family;
    unsigned unit;
    bool accepted;
  };
  const Case cases[] = {
      {0, 0x17FFE, true},   {0, 0x18000, false}, {0, 0xC000, true},
      {1, 0x17FFFE, true},  {1, 0x180000, false}, {3, 0x17FFFE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    sink.events.clear();
    // Cleared explicitly so that the rejected cases can check that a refused record leaves
    // highestAddress at 0, whatever the previous case stored.
    pic.highestAddress = 0;
    Create(c.family);
    // Units are turned into HEX byte addresses: unit 0x17FFE is byte 0x2FFFC, which is written as
    // extended linear address 0x0002 plus offset 0xFFFC.
    const unsigned byteAddress = c.unit * 2;
    const std::string text = HexLinear(byteAddress >> 16) +
                             HexRecord(0, byteAddress & 0xFFFF,
                                       {0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(Parse(text), c.accepted ? 1 : 0);
    if (c.accepted) {
      // The second unit (bytes 0x33, 0x44) is the record's last unit, so it becomes
      // highestAddress.
      EXPECT_EQ(pic.GetImageWord(static_cast<int>(c.unit + 1)), 0x3344);
      EXPECT_EQ(pic.highestAddress, static_cast<int>(c.unit + 1));
    } else {
      // A refused record yields one notice for each of its two units, with the unit number printed
      // directly before the text.
      char first[80], second[80];
      std::snprintf(first, sizeof first,
                    "[Notice] : Hex file 0x%xAddress out of range\r\n", c.unit);
      std::snprintf(second, sizeof second,
                    "[Notice] : Hex file 0x%xAddress out of range\r\n",
                    c.unit + 1);
      EXPECT_EQ(Lines(), (std::vector<std::string>{kReading, first, second}));
      EXPECT_EQ(pic.highestAddress, 0);
    }
  }
}

TEST_F(PicImage, OutOfRangeRecordNoticesEveryUnitAndStopsTheParse) {
  Create(1);
  // Extended linear address 0x0100 puts offset 0 at byte 0x1000000, which is unit 0x800000, the
  // first unit past the 128 EEPROM rows of 32 units from 0x7FF000. Its six bytes make three units
  // and so three notices.
  const std::string text = HexRecord(0, 0x0000, {0x12, 0x34}) +
                           HexLinear(0x0100) +  // unit 0x800000
                           HexRecord(0, 0x0000, {1, 2, 3, 4, 5, 6}) +
                           HexLinear(0x0000) + HexRecord(0, 0x0010, {9, 9});
  EXPECT_EQ(Parse(text), 0);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                kReading,
                "[Notice] : Hex file 0x800000Address out of range\r\n",
                "[Notice] : Hex file 0x800001Address out of range\r\n",
                "[Notice] : Hex file 0x800002Address out of range\r\n"}));
  EXPECT_EQ(pic.GetImageWord(0), 0x1234);  // stored before the failure
  EXPECT_EQ(pic.GetImageWord(8), 0xFFFF);  // the line after it is not read
}

// Record-type behaviour on family 1: each text is parsed into a fresh table, and one unit is
// checked afterwards.
TEST_F(PicImage, RecordTypes) {
  struct Case {
    const char* name;
    std::string text;
    int result;
    std::vector<std::string> lines;
    int unit;   // unit to look at afterwards
    int value;  // its expected value
  };
  // Worked cases: linear 0x01F0 gives byte 0x1F00000, which is unit 0xF80000. Segment 0x1000
  // shifted by 4 gives byte 0x10000, and offset 0x20 brings it to unit 0x8010. In the malformed
  // case the address field stops at the X, so "002" gives byte 2, which is unit 1. In the failing
  // cases unit 8 reads 0 because any data record after the failure is not stored.
  const std::vector<Case> cases = {
      {"end record mid-text does not stop",
       HexEnd() + HexRecord(0, 0x10, {0xBE, 0xEF}), 1, {kReading}, 8, 0xBEEF},
      {"wrong checksum accepted", ":0200100012347F\r\n", 1, {kReading}, 8,
       0x1234},
      {"linear 0x01F0 reaches the first configuration register",
       HexLinear(0x01F0) + HexRecord(0, 0, {0xCD, 0xAB, 0xEF, 0x00}), 1,
       {kReading}, 0xF80000, 0xCDAB},
      {"segment address shifts by 4",
       HexRecord(2, 0, {0x10, 0x00}) + HexRecord(0, 0x20, {0x55, 0xAA}), 1,
       {kReading}, 0x8010, 0x55AA},
      {"start linear address fails silently",
       HexRecord(5, 0, {0, 0, 0, 0}) + HexRecord(0, 0x10, {1, 2}), 0,
       {kReading}, 8, 0},
      {"start segment address fails silently",
       HexRecord(3, 0, {0, 0, 0, 0}), 0, {kReading}, 8, 0},
      {"unknown type",
       HexRecord(6, 0, {1}) + HexRecord(0, 0x10, {1, 2}), 0,
       {kReading, "[Error] : Unknown hex record type!!!\r\n"}, 8, 0},
      {"empty line reads as a record without data",
       "\r\n" + HexRecord(0, 0x10, {1, 2}), 1, {kReading}, 8, 0x0102},
      {"last line without its carriage return",
       HexRecord(0, 0, {0, 0}) + ":020010007788DF", 1, {kReading}, 8, 0x7788},
      {"malformed address field read as far as it goes",
       ":04002X00AABBCCDD00\r\n", 1, {kReading}, 1, 0xAABB},
      {"lowercase digits", ":020010001a2bFF\r\n", 1, {kReading}, 8, 0x1A2B},
  };
  // The events are cleared and the table is rebuilt for each case, so lines and units from one
  // case cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.events.clear();
    Create(1);
    EXPECT_EQ(Parse(c.text), c.result);
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(pic.GetImageWord(c.unit), c.value);
  }
}

// Records that do not fill whole two-byte units would be stored one byte
// off (or with the checksum as data): they are refused with the line, and
// the sound records before them stay as read.
TEST_F(PicImage, OddRecordsAreRefusedNotMisplaced) {
  // Every case starts with this sound record, which puts 0x1234 at unit 8 and must survive the
  // refusal that follows.
  const std::string before = HexRecord(0, 0x10, {0x12, 0x34});  // line 1
  const struct {
    const char* name;
    std::string record;
    int line;
    const char* problem;
  } cases[] = {
      {"odd byte count", ":01400000AA15\r\n", 2,
       "data record with odd byte count 0x01: this family stores two-byte "
       "units"},
      {"odd address", ":044001001122334411\r\n", 2,
       "data record at odd address 0x4001: this family stores two-byte units"},
      {"odd address from a segment record",
       HexRecord(2, 0, {0x00, 0x01}) + ":0400010011223344A3\r\n", 3,
       "data record at odd address 0x11: this family stores two-byte units"},
      {"a 16-byte record split 15 + 1",
       HexRecord(0, 0x20, std::vector<uint8_t>(15, 0x5A)) +
           HexRecord(0, 0x2F, {0x77}),
       2, "data record with odd byte count 0x0F: this family stores two-byte "
       "units"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.events.clear();
    Create(1);
    // Each damaged record fails the whole parse with one error line that names the text line and
    // the problem.
    EXPECT_EQ(Parse(before + c.record), 0);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           kReading, "[Error] : Hex File Damaged - Line " +
                                         std::to_string(c.line) + " : " +
                                         c.problem + " \r\n"}));
    // The record read before the damaged line stays stored.
    EXPECT_EQ(pic.GetImageWord(8), 0x1234);
    EXPECT_EQ(pic.GetImageWord(0x2000), 0);  // nothing stored at 0x4000
    EXPECT_EQ(pic.GetImageWord(0x10), 0xFFFF);  // nor at 0x20
  }
}

TEST_F(PicImage, ShortRecordsNeverReadPastTheirLine) {
  const std::string shortLine =
      "[Error] : Hex record shorter than its byte count!!\r\n";
  // A record claiming 8 bytes with only 4 on its line: the units on the line
  // are stored, then the parse fails.
  Create(1);
  // The record claims 8 bytes but carries 4, so units 0 (0xAABB) and 1 (0xCCDD) are stored before
  // the shortage is reported.
  EXPECT_EQ(Parse(":08000000AABBCCDD\r\n" + HexRecord(0, 0x10, {1, 2})), 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{kReading, shortLine}));
  EXPECT_EQ(pic.GetImageWord(1), 0xCCDD);
  EXPECT_EQ(pic.GetImageWord(8), 0xFFFF);  // the next line is not read

  // A line of more than 255 characters does not fit the line buffer: a
  // 128-byte record is refused as too long, and none of it is stored.
  sink.events.clear();
  Create(1);
  // A 128-byte record takes 1 + 2 + 4 + 2 + 256 + 2 = 267 characters without its line end, which
  // is more than 255.
  EXPECT_EQ(Parse(HexRecord(0, 0, std::vector<uint8_t>(128, 0x42))), 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         kReading,
                         "[Error] : Hex File Damaged - Line 1 : line longer "
                         "than the 255 characters a record may take \r\n"}));
  // Nothing from the refused line reaches unit 0, so its row stays without data and reads 0.
  EXPECT_EQ(pic.GetImageWord(0), 0);

  // The text ends where `length` says, not at the buffer's end.
  sink.events.clear();
  Create(1);
  // The length passed below covers the first record whole and stops five characters into the
  // second one.
  const std::string first = HexRecord(0, 0, {0x12, 0x34});
  const std::string text = first + HexRecord(0, 0x10, {0x56, 0x78});
  EXPECT_EQ(pic.ReadHexBuffer(text.data(), static_cast<int>(first.size()) + 5),
            0);  // ":0200" is a record claiming 2 bytes with none on its line
  EXPECT_EQ(pic.GetImageWord(0), 0x1234);
  EXPECT_EQ(pic.GetImageWord(8), 0xFFFF);

  // A NUL ends the line as it ends the text it is read from.
  sink.events.clear();
  Create(1);
  // The NUL falls after the first unit's four digits, so the parser sees a 4-byte record with only
  // 2 bytes on its line: it stores unit 0 and fails.
  std::string withNul = ":04000000AABB";
  withNul += '\0';
  withNul += "CCDD00\r\n";
  EXPECT_EQ(Parse(withNul), 0);
  EXPECT_EQ(pic.GetImageWord(0), 0xAABB);
  EXPECT_EQ(pic.GetImageWord(1), 0xFFFF);
}

// Packing turns units into the bytes a row sends: three per program instruction, two per EEPROM
// word, and three per configuration register.
TEST_F(PicImage, PackRowLayouts) {
  Create(1);
  // Data for three row kinds in family 1: instructions 0 and 1 in row 0, four EEPROM units in row
  // 1536, and configuration register 2 at byte 0x1F00008, which is unit 0xF80004 in row 1666.
  const std::string text =
      HexRecord(0, 0x0000, {0x00, 0x01, 0x02, 0x00, 0x03, 0x04, 0x05, 0x00}) +
      HexLinear(0x00FF) +  // EEPROM: byte address 0xFFE000 = unit 0x7FF000
      HexRecord(0, 0xE000, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}) +
      HexLinear(0x01F0) +
      HexRecord(0, 0x0008, {0xCD, 0xAB, 0xEF, 0x12});  // register 2
  ASSERT_EQ(Parse(text), 1);
  // PackRow runs on every row, empty ones included, so that erased rows can be checked too.
  for (auto& r : pic.memory) r->PackRow();

  const uint8_t* program = Row(0).Block();
  const std::vector<uint8_t> head(program, program + 9);
  // Units 0x0001 and 0x0200 pack as 00 01 02, that is both bytes of the even unit and the high
  // byte of the odd one. Units 0x0304 and 0x0500 give 03 04 05, and unwritten instructions pack as
  // FF FF FF.
  EXPECT_EQ(head, (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                        0xFF, 0xFF, 0xFF}));
  // The last of the 1536 block bytes comes from unwritten instruction 511, so it is erased.
  EXPECT_EQ(program[1535], 0xFF);

  const uint8_t* eeprom = Row(1536).Block();
  const std::vector<uint8_t> words(eeprom, eeprom + 6);
  // EEPROM units 0x1122, 0x3344, 0x5566 and 0x7788 pack as 11 22 55 66, because only the even
  // units' two bytes are kept.
  EXPECT_EQ(words,
            (std::vector<uint8_t>{0x11, 0x22, 0x55, 0x66, 0xFF, 0xFF}));
  EXPECT_EQ(eeprom[31], 0xFF);

  // Register 2 holds units 0xCDAB and 0xEF12 and packs as CD AB EF: the even unit's bytes and the
  // odd unit's high byte.
  const uint8_t* config = Row(1666).Block();
  EXPECT_EQ(std::vector<uint8_t>(config, config + 3),
            (std::vector<uint8_t>{0xCD, 0xAB, 0xEF}));
  // A configuration register without data carries its erased value.
  const uint8_t* erased = Row(1665).Block();
  EXPECT_EQ(Row(1665).empty, 1);
  EXPECT_EQ(std::vector<uint8_t>(erased, erased + 3),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
}

// Constructing with a null channel raises one message box through the prompt, yet the table is
// still built and the image can still be read.
TEST(PicProgramer, NullChannelShowsItsBoxAndStillYieldsAnObject) {
  FakeClock clock;
  ScriptedPrompt prompt;
  CProgramerPIC pic(nullptr, clock, prompt);
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].text,
            "NULL pointer provided for communication channel!");
  EXPECT_EQ(pic.channel, nullptr);
  EXPECT_EQ(pic.memory.size(), 1672u);
  pic.CreateMemory(1);
  // With no data loaded, unit 0 reads 0.
  EXPECT_EQ(pic.GetImageWord(0), 0);
}

// StoreWord and GetWord return 1 only for units the row covers, and GetWord leaves the value
// untouched when it returns 0.
TEST_F(PicImage, StoreAndGetWordRespectCoverage) {
  Create(0);
  CMemoryPIC& config = Row(1667);  // register 3: units 0xF80006, 0xF80007
  int value = -5;
  EXPECT_EQ(config.GetWord(0xF80006, &value), 0);  // empty
  // 0xF80008 is the first unit of the next register, outside this row, so nothing is stored and
  // the row stays empty.
  EXPECT_EQ(config.StoreWord(0xF80008, "1234"), 0);
  EXPECT_EQ(config.empty, 1);
  // Hex digits are read until the first non-hex character, so "12G4" stores 0x12.
  EXPECT_EQ(config.StoreWord(0xF80007, "12G4"), 1);  // digits up to the G
  EXPECT_EQ(config.GetWord(0xF80007, &value), 1);
  EXPECT_EQ(value, 0x12);
  EXPECT_EQ(config.GetWord(0xF80008, &value), 0);
  // Mixed-case digits are accepted: "fEdC" stores 0xFEDC.
  EXPECT_EQ(config.StoreWord(0xF80006, "fEdC"), 1);
  EXPECT_EQ(config.GetWord(0xF80006, &value), 1);
  EXPECT_EQ(value, 0xFEDC);
}

// The product code and application version as the job scans them.
std::string InfoText(const std::vector<uint8_t>& version) {
  // This record goes at byte 0x1800, which is unit 0xC00. It holds the product code bytes 0x34,
  // 0x12 and two zero bytes, followed by the four version bytes.
  std::vector<uint8_t> data = {0x34, 0x12, 0x00, 0x00};
  data.insert(data.end(), version.begin(), version.end());
  // A record at unit 0 comes before the info, so the scan has to pass over other records.
  return HexRecord(0, 0x0000, {0x00, 0x01}) + HexRecord(0, 0x1800, data) +
         HexEnd();
}

// The scan reads the code at unit 0xC00 and the version at unit 0xC02, low byte first: 0x34, 0x12
// give 0x1234 = 4660, and 0xC4, 0x09 give 0x09C4 = 2500, shown as 2.5. The flag is 1 when the
// version's third byte is 0, and 0 in the other case shown.
TEST_F(PicImage, ReadBufferInfoDecodesProductCodeVersionAndFlag) {
  struct Case {
    std::vector<uint8_t> version;
    int flag;
  };
  for (const Case& c : {Case{{0xC4, 0x09, 0x00, 0x00}, 1},
                        Case{{0xC4, 0x09, 0x01, 0x00}, 0}}) {
    sink.events.clear();
    // No Create runs in this test, so the sink is attached directly.
    pic.statusSink = &sink;
    const std::string text = InfoText(c.version);
    uint16_t code = 0, version = 0;
    int flag = -1;
    ASSERT_TRUE(pic.ReadBufferInfo(text.data(), static_cast<int>(text.size()),
                                   0xC00, &code, 0xC02, &version, &flag));
    EXPECT_EQ(code, 4660);
    EXPECT_EQ(version, 2500);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(Lines(), std::vector<std::string>{
                           "[Message] : File Info Read From Hex File (P "
                           "Code:4660, APP Version : 2.5, Version Flag : " +
                           std::to_string(c.flag) + ")  \r\n"});
  }
}

// Each failing scan returns false and leaves no status line.
TEST_F(PicImage, ReadBufferInfoFailsSilently) {
  pic.statusSink = &sink;
  uint16_t code = 0, version = 0;
  int flag = 0;
  // Version missing: the record ends after the product code. Start address: a type-5 record ends
  // the scan. Linear 1: the data moves to byte 0x11800, which is unit 0x8C00, away from 0xC00.
  const std::string cases[] = {
      // version missing
      HexRecord(0, 0x1800, {0x34, 0x12}),
      // a start address ends the scan before the data
      HexRecord(5, 0, {0, 0, 0, 0}) + InfoText({0xC4, 0x09, 0x00, 0x00}),
      // the data lies one extended segment higher
      HexLinear(1) + InfoText({0xC4, 0x09, 0x00, 0x00}),
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(pic.ReadBufferInfo(text.data(), static_cast<int>(text.size()),
                                    0xC00, &code, 0xC02, &version, &flag));
  }
  EXPECT_TRUE(sink.events.empty());
}

// Writes the content to a fresh file under /tmp and removes it when the object goes out of scope;
// ReadFileInfo and ReadHexFile take its path.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp replaces the six X characters in place with a unique suffix and opens the file,
    // which is why the name is a writable array.
    char name[] = "/tmp/pic_image_testXXXXXX";
    const int fd = mkstemp(name);
    path = name;
    // Binary mode keeps the bytes exactly as given, so the tests decide every line end themselves.
    std::FILE* f = fdopen(fd, "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

TEST_F(PicImage, FilesAreReadAsTextLines) {
  // Line feeds alone end a line in a file, as do CR LF pairs.
  std::string text = InfoText({0xC4, 0x09, 0x00, 0x00});
  // Drops each CR from the CR LF text that InfoText builds.
  std::string lf;
  for (char ch : text)
    if (ch != '\r') lf += ch;
  TempFile file(lf);

  uint16_t code = 0, version = 0;
  int flag = 0;
  EXPECT_TRUE(pic.ReadFileInfo(file.path, 0xC00, &code, 0xC02, &version, &flag));
  EXPECT_EQ(code, 4660);
  EXPECT_EQ(flag, 1);

  // ReadHexFile reads the file named in hexFileName into a freshly built table.
  Create(1);
  pic.hexFileName = file.path;
  EXPECT_EQ(pic.ReadHexFile(), 1);
  // GetProductCode gives 0x3412, the unit read big-endian, while ReadFileInfo took the same bytes
  // low byte first as 0x1234 = 4660.
  EXPECT_EQ(pic.GetProductCode(), 0x3412);
  // Unit 0xC02 holds the version bytes 0xC4, 0x09 as one big-endian unit.
  EXPECT_EQ(pic.GetImageWord(0xC02), 0xC409);

  // For a path that does not exist, ReadHexFile fails after its opening status line, and the info
  // scan fails as well.
  pic.hexFileName = file.path + ".missing";
  sink.events.clear();
  EXPECT_EQ(pic.ReadHexFile(), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{kReading});
  EXPECT_FALSE(pic.ReadFileInfo(pic.hexFileName, 0xC00, &code, 0xC02, &version,
                                &flag));
}

// What one read leaves behind: its result, its status lines, every row's
// units and the highest program address; and what the scan finds.
struct ReadOutcome {
  int result = -1;
  std::vector<std::string> lines;
  std::vector<uint16_t> units;
  std::vector<int> empty;
  int highest = -1;
  bool infoFound = false;
  uint16_t code = 0, version = 0;
  int flag = -1;
  // The defaulted comparison (C++20) compares every member, so one == checks the result, the
  // lines, all units, the empty flags, the highest address and the scan.
  bool operator==(const ReadOutcome&) const = default;
};

// Replaces each LF with lineEnd; all other characters, CR included, are copied as they are.
std::string Join(const std::string& text, const std::string& lineEnd) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += lineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

std::string StripCr(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// Text without carriage returns is read line by line, at its line feeds,
// exactly as the same lines with CR LF ends: a well-formed image and junk
// alike, from memory and from a file. A lone CR ends a line as well.
TEST_F(PicImage, LineEndsDoNotChangeWhatIsRead) {
  // Reads the text into a fresh family-1 table, either from the buffer or from a temporary file,
  // runs the info scan on the same text, and captures everything the read left behind.
  auto read = [&](const std::string& text, bool fromFile) {
    ReadOutcome o;
    sink.events.clear();
    Create(1);
    if (fromFile) {
      // The file exists only inside this branch and is removed once both reads are done.
      TempFile file(text);
      pic.hexFileName = file.path;
      o.result = pic.ReadHexFile();
      o.infoFound = pic.ReadFileInfo(file.path, 0xC00, &o.code, 0xC02,
                                     &o.version, &o.flag);
    } else {
      o.result = pic.ReadHexBuffer(text.data(), static_cast<int>(text.size()));
      o.infoFound =
          pic.ReadBufferInfo(text.data(), static_cast<int>(text.size()), 0xC00,
                             &o.code, 0xC02, &o.version, &o.flag);
    }
    o.lines = Lines();
    for (auto& row : pic.memory) {
      const CMemoryPIC& r = static_cast<const CMemoryPIC&>(*row);
      o.empty.push_back(r.empty);
      // Units are collected from every row, empty ones included, so any stray write shows up.
      for (int i = 0; i < r.unitCount; ++i) o.units.push_back(r.Unit(i));
    }
    o.highest = pic.highestAddress;
    return o;
  };

  // Texts with LF line ends: an image whose product code and version come
  // after its first record, and random bytes without any CR.
  std::vector<std::pair<std::string, std::string>> texts = {
      {"image", StripCr(HexProgramFill(64) +
                        HexRecord(0, 0x1800, {0x34, 0x12, 0x00, 0x00, 0xC4,
                                              0x09, 0x00, 0x00}) +
                        HexEnd())}};
  // Twelve fixed seeds keep the junk reproducible. Each text is 1000 bytes with CR left out, so
  // Join decides every line end.
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 gen(seed);
    std::string junk;
    while (junk.size() < 1000) {
      // Only the low 8 bits of each draw are used, so NUL and LF bytes both occur in the junk.
      const char c = static_cast<char>(gen() & 0xFF);
      if (c != '\r') junk += c;
    }
    texts.push_back({"random bytes, seed " + std::to_string(seed), junk});
  }
  for (const auto& [name, lf] : texts) {
    SCOPED_TRACE(name);
    // The reference is the CR LF form read from memory. The image must parse and scan
    // successfully, so a match cannot come from two failures alone.
    const ReadOutcome reference = read(Join(lf, "\r\n"), false);
    if (name == "image") {
      ASSERT_EQ(reference.result, 1);
      ASSERT_TRUE(reference.infoFound);
    }
    // Each text is read as LF-only text and as lone-CR text, both from memory and from a file, and
    // compared with that reference.
    for (const std::string& end : {std::string("\n"), std::string("\r")}) {
      for (bool fromFile : {false, true}) {
        const ReadOutcome got = read(Join(lf, end), fromFile);
        EXPECT_TRUE(got == reference)
            << (end == "\n" ? "LF" : "CR") << (fromFile ? " file" : " buffer")
            << ": result " << got.result << " (expected " << reference.result
            << "), " << got.lines.size() << " status lines (expected "
            << reference.lines.size() << "), scan "
            << got.infoFound << " (expected " << reference.infoFound << ")";
      }
    }
  }
}

}  // namespace
