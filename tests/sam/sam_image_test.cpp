// The S3F8 image: row table, HEX reading into rows, packing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fakes.h"
#include "hex_text.h"
#include "target/device_table.h"
#include "target/sam/sam_programmer.h"

namespace {

std::string Ext(int upper) { return HexLinear(static_cast<unsigned>(upper)); }

const std::string kReading = "[Message] : Reading HexFile \r\n";

struct Sam {
  Sam() {
    p.statusSink = &sink;
    p.CreateMemory(kFamilyS3F828B);
  }
  // The text is handed over in a buffer of exactly its size, so a read past
  // the end shows up under the address sanitizer.
  int Parse(const std::string& text) {
    std::vector<char> exact(text.begin(), text.end());
    return p.ReadHexBuffer(exact.data(), static_cast<int>(exact.size()));
  }
  CMemorySAM& Row(int i) { return static_cast<CMemorySAM&>(*p.memory[i]); }
  FakeClock clock;
  ScriptedChannel channel{clock};
  RecordingSink sink;
  ScriptedPrompt prompt;
  CProgramerSAM p{&channel, clock, prompt};
};

// The table holds 512 flash rows of 128 bytes (0x0000..0xFFFF), 128 EEPROM rows from 0x10000 and 4
// fuse rows of 4 bytes each; 512 + 128 + 4 gives the 644 entries checked below.
TEST(SamRowTable, ShapeOfTheTable) {
  Sam s;
  ASSERT_EQ(s.p.memory.size(), 644u);
  struct Case {
    int entry, kind, index, length, base;
  };
  // Bases follow from the row index: entry 511 starts at 511 * 128 = 0xFF80, entry 639 at 0x10000
  // + 127 * 128 = 0x13F80, and fuse row k starts at 0x20000 + k, so the four fuse windows overlap.
  for (const Case& c : std::vector<Case>{{0, kRowProgram, 0, 128, 0},
                                         {511, kRowProgram, 511, 128, 0xFF80},
                                         {512, kRowEeprom, 0, 128, 0x10000},
                                         {639, kRowEeprom, 127, 128, 0x13F80},
                                         {640, kRowConfig, 0, 4, 0x20000},
                                         {643, kRowConfig, 3, 4, 0x20003}}) {
    CMemorySAM& r = s.Row(c.entry);
    EXPECT_EQ(r.rowKind, c.kind) << c.entry;
    EXPECT_EQ(r.rowIndex, c.index) << c.entry;
    EXPECT_EQ(r.rowLength, c.length) << c.entry;
    EXPECT_EQ(r.baseAddress, c.base) << c.entry;
    EXPECT_EQ(r.blockSize, c.length) << c.entry;
    EXPECT_EQ(r.family, kFamilyS3F828B);
    // A fresh row is empty and every unit reads 0xFFFF, the value the later tests use for a byte
    // that was never stored.
    EXPECT_EQ(r.empty, 1);
    EXPECT_EQ(r.Unit(0), 0xFFFF);
    EXPECT_EQ(r.Unit(c.length - 1), 0xFFFF);
  }
}

// The direct computation must give what a walk through the table gives: the
// first row whose window covers the address.
TEST(SamRowTable, RowIndexForMatchesFirstCoveringRow) {
  Sam s;
  // Reference scan: the index of the first row whose [baseAddress, baseAddress + rowLength) holds
  // the address, or -1 when no row does.
  auto linear = [&](int a) {
    for (size_t i = 0; i < s.p.memory.size(); ++i) {
      const CMemory& r = *s.p.memory[i];
      if (a >= r.baseAddress && a < r.baseAddress + r.rowLength)
        return static_cast<int>(i);
    }
    return -1;
  };
  // Negative, huge and past-the-table addresses, plus 0x1FFFF in the gap between the EEPROM end
  // (0x13FFF) and the fuse rows.
  std::vector<int> addresses = {-1, -0x20000, 0x7FFFFFFF, 0x40000, 0x1FFFF};
  // The sweeps run past the EEPROM end and across both edges of the fuse area.
  for (int a = 0; a <= 0x14100; ++a) addresses.push_back(a);
  for (int a = 0x1FF00; a <= 0x20100; ++a) addresses.push_back(a);
  for (int a : addresses)
    ASSERT_EQ(s.p.RowIndexFor(a), linear(a)) << std::hex << a;

  // The overlapping fuse windows, spelled out.
  EXPECT_EQ(s.p.RowIndexFor(0x20000), 640);
  EXPECT_EQ(s.p.RowIndexFor(0x20003), 640);
  EXPECT_EQ(s.p.RowIndexFor(0x20004), 641);
  EXPECT_EQ(s.p.RowIndexFor(0x20005), 642);
  EXPECT_EQ(s.p.RowIndexFor(0x20006), 643);
  EXPECT_EQ(s.p.RowIndexFor(0x20007), -1);
}

TEST(SamMemory, StoreWordCoversOnlyItsWindow) {
  Sam s;
  // StoreWord takes an absolute address and hex digits, and returns 1 only when the address falls
  // in the row's window; a refused store leaves the row empty.
  CMemorySAM& row = s.Row(1);  // 0x80 .. 0xFF
  EXPECT_EQ(row.StoreWord(0x7F, "12"), 0);
  EXPECT_EQ(row.StoreWord(0x100, "12"), 0);
  EXPECT_EQ(row.empty, 1);
  EXPECT_EQ(row.StoreWord(0xFF, "a5"), 1);
  EXPECT_EQ(row.empty, 0);
  // Units are offsets from the base: 0xFF - 0x80 = 0x7F.
  EXPECT_EQ(row.Unit(0x7F), 0xA5);
  EXPECT_EQ(row.StoreWord(0x80, "7"), 1);  // one digit is enough
  EXPECT_EQ(row.Unit(0), 0x7);

  // GetWord answers 1 and delivers nothing.
  int value = 1234;
  // GetWord reports success but leaves the output untouched, so 1234 survives.
  EXPECT_EQ(row.GetWord(0xFF, &value), 1);
  EXPECT_EQ(value, 1234);
}

TEST(SamMemory, PackRowFillsUnsuppliedBytesWithFF) {
  Sam s;
  // Row 641 starts at 0x20001, so 0x20004 is unit 3; PackRow writes 0xFF into the block wherever a
  // unit still holds 0xFFFF.
  CMemorySAM& fuse = s.Row(641);
  fuse.StoreWord(0x20004, "3C");
  fuse.PackRow();
  EXPECT_EQ(std::vector<uint8_t>(fuse.Block(), fuse.Block() + 4),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x3C}));
}

TEST(SamHex, BytesLandInTheirRows) {
  struct Case {
    const char* name;
    std::string text;
    int entry, unit, value;
  };
  // Worked placements: 0x1234 falls in flash row 0x24 at unit 0x34; 0x10085 is 0x85 = 133 bytes
  // past the EEPROM base, so row 512 + 1 = 513 at unit 5; a type 2 record with 0x1000 gives the
  // same 0x10000 base; 0x13FFF is row 639 unit 127. The last case carries checksum FF, which does
  // not match, and the byte is still stored.
  const std::vector<Case> cases = {
      {"flash", HexRecord(0, 0x1234, {0x5A}), 0x1234 / 128, 0x1234 % 128, 0x5A},
      {"eeprom via linear address", Ext(1) + HexRecord(0, 0x0085, {0x77}), 513, 5,
       0x77},
      {"eeprom via segment address",
       HexRecord(2, 0, {0x10, 0x00}) + HexRecord(0, 0x0085, {0x77}), 513, 5, 0x77},
      {"last eeprom byte", Ext(1) + HexRecord(0, 0x3FFF, {0x42}), 639, 127, 0x42},
      {"wrong checksum accepted", ":0100100099FF\r\n", 0, 0x10, 0x99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sam s;
    EXPECT_EQ(s.Parse(c.text), 1);
    EXPECT_EQ(s.Row(c.entry).Unit(c.unit), c.value);
    EXPECT_EQ(s.Row(c.entry).empty, 0);
    // A parse that succeeds emits nothing beyond the reading line.
    EXPECT_EQ(s.sink.Texts('S'), std::vector<std::string>{kReading});
  }
}

TEST(SamHex, FuseBytesGoToTheFirstCoveringRow) {
  Sam s;
  // Bytes 1..4 fill row 640; byte 5 at 0x20004 lies outside row 640 and goes to unit 3 of row 641,
  // the first row that covers it. Rows 642 and 643 stay empty even though they also cover some of
  // these addresses.
  ASSERT_EQ(s.Parse(Ext(2) + HexRecord(0, 0, {1, 2, 3, 4, 5})), 1);
  for (int u = 0; u < 4; ++u) EXPECT_EQ(s.Row(640).Unit(u), u + 1);
  EXPECT_EQ(s.Row(641).Unit(3), 5);
  for (int u = 0; u < 3; ++u) EXPECT_EQ(s.Row(641).Unit(u), 0xFFFF);
  EXPECT_EQ(s.Row(642).empty, 1);
  EXPECT_EQ(s.Row(643).empty, 1);
  EXPECT_EQ(s.p.highestAddress, 0);  // only flash raises it
}

TEST(SamHex, HighestAddressFollowsFlashOnly) {
  Sam s;
  // The highest address is the last byte of the 0x0200 record. A later record at a lower address
  // does not lower it, and the EEPROM byte at 0x13000 does not raise it.
  ASSERT_EQ(s.Parse(HexRecord(0, 0x0200, {1, 2}) + HexRecord(0, 0x0100, {3}) + Ext(1) +
                    HexRecord(0, 0x3000, {4})),
            1);
  EXPECT_EQ(s.p.highestAddress, 0x201);
}

TEST(SamHex, OutOfRangeBytesFailTheParse) {
  // These are just past the EEPROM, just past the fuse rows, and two addresses far outside. Each
  // one fails the parse with a notice that prints the address in lowercase hex, run straight into
  // the text that follows it.
  for (unsigned address : {0x14000u, 0x20007u, 0x30000u, 0xFFFF0000u}) {
    SCOPED_TRACE(address);
    Sam s;
    EXPECT_EQ(s.Parse(Ext(int(address >> 16)) +
                      HexRecord(0, int(address & 0xFFFF), {0xAB})),
              0);
    char notice[80];
    std::snprintf(notice, sizeof notice,
                  "[Notice] : Hex file 0x%xAddress out of range\r\n", address);
    EXPECT_EQ(s.sink.Texts('S'), (std::vector<std::string>{kReading, notice}));
  }
}

TEST(SamHex, RestOfFailingRecordIsOfferedThenReadingStops) {
  Sam s;
  // The record starts at 0x13FFE with four bytes: two land in row 639 and each of 0x14000 and
  // 0x14001 gets its own notice. Reading then ends, so the flash record after it is never stored.
  EXPECT_EQ(s.Parse(Ext(1) + HexRecord(0, 0x3FFE, {1, 2, 3, 4}) + Ext(0) +
                    HexRecord(0, 0x0000, {9})),
            0);
  EXPECT_EQ(s.Row(639).Unit(126), 1);
  EXPECT_EQ(s.Row(639).Unit(127), 2);
  EXPECT_EQ(s.sink.Texts('S'),
            (std::vector<std::string>{
                kReading, "[Notice] : Hex file 0x14000Address out of range\r\n",
                "[Notice] : Hex file 0x14001Address out of range\r\n"}));
  EXPECT_EQ(s.Row(0).empty, 1);  // the record after the failure is not read
}

TEST(SamHex, RecordTypes) {
  struct Case {
    const char* name;
    std::string text;
    int result;
    bool laterRecordStored;
    std::vector<std::string> lines;
  };
  // A record at 0x0010 in row 0 shows whether reading went on past the record under test.
  const std::string later = HexRecord(0, 0x0010, {0x66});
  // Type 1 lets reading continue. Types 3 and 5 fail without a message, and an unknown type adds
  // an error line; all three stop before the later record.
  const std::vector<Case> cases = {
      {"end of file does not stop", HexRecord(1, 0, {}) + later, 1, true, {kReading}},
      {"start segment address",
       HexRecord(3, 0, {0, 0, 0, 0}) + later,
       0,
       false,
       {kReading}},
      {"start linear address",
       HexRecord(5, 0, {0, 0, 0, 0}) + later,
       0,
       false,
       {kReading}},
      {"unknown type",
       HexRecord(6, 0, {}) + later,
       0,
       false,
       {kReading, "[Error] : Unknown hex record type!!!\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sam s;
    EXPECT_EQ(s.Parse(c.text), c.result);
    EXPECT_EQ(s.Row(0).empty == 0, c.laterRecordStored);
    EXPECT_EQ(s.sink.Texts('S'), c.lines);
  }
}

TEST(SamHex, LineHandling) {
  // With 200 data bytes the line runs to 411 characters before its line end. The bytes span
  // 0x100..0x1C7, across rows 2 and 3.
  std::vector<uint8_t> longData(200);
  for (size_t i = 0; i < longData.size(); ++i) longData[i] = uint8_t(i);
  std::string noCr = HexRecord(0, 0x0020, {0x21});
  // Cutting the last two characters removes the line end, so the text ends mid-line.
  noCr.resize(noCr.size() - 2);
  std::string lfOnly = HexRecord(0, 0x0020, {0x21}) + HexRecord(0, 0x0030, {0x31});
  // Every CR is removed, which leaves LF-only line ends.
  for (size_t i; (i = lfOnly.find('\r')) != std::string::npos;)
    lfOnly.erase(i, 1);

  struct Case {
    const char* name;
    std::string text;
    int result;
    std::vector<std::pair<int, int>> stored;  // byte address, value
  };
  // A shortened record keeps the pairs present (AA, BB) but fails, and the record after it is not
  // read. Non-hex data stops the record at the first bad pair, so CC is lost. A line too short for
  // its fields, or with non-hex fields, stores nothing and stops reading.
  const std::vector<Case> cases = {
      {"empty text", "", 1, {}},
      {"blank lines are skipped",
       "\r\n" + HexRecord(0, 0x20, {0x21}) + "  \r\n",
       1,
       {{0x20, 0x21}}},
      {"last line without CR",
       HexRecord(0, 0x10, {0x11}) + noCr,
       1,
       {{0x10, 0x11}, {0x20, 0x21}}},
      {"LF line ends", lfOnly, 1, {{0x20, 0x21}, {0x30, 0x31}}},
      {"line longer than 255 characters",
       HexRecord(0, 0x0100, longData),
       1,
       {{0x100, 0}, {0x17F, 127}, {0x180, 128}, {0x1C7, 199}}},
      {"record shorter than its count keeps the pairs present",
       ":04004000AABB\r\n" + HexRecord(0, 0x0050, {0x51}),
       0,
       {{0x40, 0xAA}, {0x41, 0xBB}, {0x42, 0xFFFF}, {0x50, 0xFFFF}}},
      {"non-hex data ends the record",
       ":03004000AAXXCC\r\n",
       0,
       {{0x40, 0xAA}, {0x41, 0xFFFF}, {0x42, 0xFFFF}}},
      {"line too short for its fields",
       ":0100\r\n" + HexRecord(0, 0x20, {0x21}),
       0,
       {{0x20, 0xFFFF}}},
      {"fields not hex", ":01G0200021BD\r\n", 0, {{0x20, 0xFFFF}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sam s;
    EXPECT_EQ(s.Parse(c.text), c.result);
    // Flash rows are 128 long from address 0, so address / 128 is the row and address % 128 the
    // unit.
    for (auto [address, value] : c.stored)
      EXPECT_EQ(s.Row(address / 128).Unit(address % 128), value) << address;
  }
}

// The walk never reads past `length`: the characters beyond it here would
// complete the record if they were read.
TEST(SamHex, NothingBeyondTheLengthIsRead) {
  Sam s;
  const std::string text = ":020040001234B8\r\n";
  // Twelve characters end after the pair "12" and a lone "3". One byte is stored and the
  // incomplete record fails the parse.
  EXPECT_EQ(s.p.ReadHexBuffer(text.data(), 12), 0);  // ":02004000123"
  EXPECT_EQ(s.Row(0).Unit(0x40), 0x12);
  EXPECT_EQ(s.Row(0).Unit(0x41), 0xFFFF);

  Sam t;  // and a one-character tail is not a line
  // A lone ':' is not treated as a record: the parse succeeds and stores nothing.
  EXPECT_EQ(t.p.ReadHexBuffer(text.data(), 1), 1);
  EXPECT_EQ(t.Row(0).empty, 1);
}

TEST(SamHex, ReadHexFileParsesLikeTheBuffer) {
  // mkstemp rewrites the template in place, hence a writable char array.
  char path[] = "/tmp/sam_hex_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = HexRecord(0, 0x0080, {0x81, 0x82}) + Ext(2) +
                           HexRecord(0, 0x0004, {0x44}) + HexRecord(0, 0x0007, {0x47});
  ASSERT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  close(fd);

  Sam s;
  s.p.hexFileName = path;
  // The 0x20007 byte fails the read, but the bytes stored before it stay in their rows.
  EXPECT_EQ(s.p.ReadHexFile(), 0);  // 0x20007 is out of range
  unlink(path);
  EXPECT_EQ(s.Row(1).Unit(0), 0x81);
  EXPECT_EQ(s.Row(1).Unit(1), 0x82);
  EXPECT_EQ(s.Row(641).Unit(3), 0x44);
  EXPECT_EQ(
      s.sink.Texts('S'),
      (std::vector<std::string>{
          kReading, "[Notice] : Hex file 0x20007Address out of range\r\n"}));

  Sam missing;
  missing.p.hexFileName = std::string(path) + ".missing";
  // A file that cannot be opened gives 0 with only the reading line and no notice.
  EXPECT_EQ(missing.p.ReadHexFile(), 0);
  EXPECT_EQ(missing.sink.Texts('S'), std::vector<std::string>{kReading});
}

TEST(SamProgramer, OperationsWithoutValues) {
  Sam s;
  ASSERT_EQ(s.Parse(HexRecord(0, 0x0C00, {0x34, 0x12})), 1);

  VersionAddresses addresses;
  addresses.productCodeAddress = 7;
  // For this family both lookups report failure and leave every output as it was.
  EXPECT_EQ(s.p.ReadVersionAddresses(&addresses), 0);
  EXPECT_EQ(addresses.productCodeAddress, 7u);

  uint16_t code = 5, version = 6;
  int flag = 7;
  const std::string text = HexRecord(0, 0x0C00, {0x34, 0x12});
  EXPECT_FALSE(s.p.ReadBufferInfo(text.data(), int(text.size()), 0xC00, &code,
                                  0xC02, &version, &flag));
  EXPECT_EQ(code, 5);
  EXPECT_EQ(version, 6);
  EXPECT_EQ(flag, 7);
}

}  // namespace
