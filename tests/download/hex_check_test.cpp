// The whole-text check of converted firmware files and bootloader images.
#include "download/hex_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "download/bootimages/bootimages.h"
#include "download/product_table.h"
#include "hex_text.h"

namespace {

// Views the string's characters as bytes, so tests can build texts, NUL and control bytes
// included, as std::string.
HexTextCheck Check(const std::string& text) {
  return CheckHexText(reinterpret_cast<const uint8_t*>(text.data()),
                      text.size());
}

// Four records, CR LF: line 1 extended address, lines 2 and 3 data, line 4
// the end record.
const std::string kGood =
    HexLinear(0) +
    HexRecord(0, 0x1800, {0x34, 0x12, 0x00, 0x00, 0xC4, 0x09, 0x00, 0x00}) +
    HexRecord(0, 0x1810, std::vector<uint8_t>(16, 0xA5)) + HexEnd();

// Each search resumes after the inserted text, so replacing "\r\n" with "\r" or "\n" never rescans
// what was just written.
std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Turns every CR LF into LF, giving the same records with Unix line ends.
std::string LfOnly(const std::string& text) { return Replace(text, "\r\n", "\n"); }

// A damaged text, the line the check names and the problem it says.
struct DamagedText {
  const char* name;
  std::string text;
  int line;
  const char* problem;
};

// Each case runs under its name as a trace and must fail with exactly the expected line number and
// problem wording.
void ExpectEachDamaged(const std::vector<DamagedText>& cases) {
  for (const DamagedText& c : cases) {
    SCOPED_TRACE(c.name);
    const HexTextCheck check = Check(c.text);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.line, c.line);
    EXPECT_EQ(check.problem, c.problem);
  }
}

// Where line `n` (from 1) of kGood starts.
size_t LineStart(const std::string& text, int n) {
  // Counts '\n' bytes, so CR LF and LF texts give the same line starts; LineStart(kGood, 3) is the
  // colon of the 0x1810 record.
  size_t pos = 0;
  for (int i = 1; i < n; ++i) pos = text.find('\n', pos) + 1;
  return pos;
}

TEST(HexCheck, SoundTextsPass) {
  std::string mixed = kGood;
  mixed.replace(mixed.find("\r\n"), 2, "\n");  // line 1 LF, line 2 CR
  mixed.replace(mixed.find("\r\n"), 2, "\r");
  // kGood without its final CR LF, so the end record is the last thing in the text.
  const std::string last = kGood.substr(0, kGood.size() - 2);
  // In the lower-case record the bytes 02, 00, 10, 00, 1A and 2B add up to 0x57, and 0x100 - 0x57
  // = 0xA9, the checksum it carries.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"CR LF line ends", kGood},
      {"LF line ends", LfOnly(kGood)},
      {"CR line ends", Replace(kGood, "\r\n", "\r")},
      {"mixed line ends", mixed},
      {"lower-case digits", ":020010001a2ba9\r\n" + HexEnd()},
      {"empty and blank lines", "\r\n" + HexLinear(0) + " \t \r\n\r\n" +
                                    HexRecord(0, 0x10, {1, 2}) + HexEnd() +
                                    "\r\n  \r\n"},
      {"last line without its line end", last},
      {"NUL padding after the text", kGood + std::string(5, '\0')},
      {"NUL padding right after the last record", last + std::string(1, '\0')},
      {"end record mid-text, the text closed by another",
       HexEnd() + HexRecord(0, 0x10, {1, 2}) + HexEnd()},
  };
  for (const auto& c : cases) {
    const HexTextCheck check = Check(c.text);
    EXPECT_TRUE(check.ok) << c.name << ": line " << check.line << ": "
                          << check.problem;
    EXPECT_EQ(check.line, 0) << c.name;
    EXPECT_EQ(check.problem, "") << c.name;
    EXPECT_EQ(HexCheckStatusLine(check), "") << c.name;
  }
}

TEST(HexCheck, DamageIsFoundWithItsLineAndProblem) {
  const std::string head = HexLinear(0);  // line 1
  std::string withNul = kGood;
  withNul[LineStart(kGood, 3) + 12] = '\0';
  // Checksum case: 02+00+10+00+12+34 = 0x58, so the expected checksum is 0x100 - 0x58 = 0xA8, not
  // the 0x7F written. Cut-off case: the colon and 20 digits make ten bytes; four go to count,
  // address and type and the last is read as the checksum, leaving 5 data bytes against the count
  // 0x10. A missing end record is reported on the line after the last record.
  ExpectEachDamaged({
      {"wrong checksum", head + ":0200100012347F\r\n" + HexEnd(), 2,
       "checksum 0x7F, expected 0xA8"},
      {"byte count above the line's data", head + ":03001000123475\r\n", 2,
       "byte count 0x03, but the line holds 2 data bytes"},
      {"byte count below the line's data", head + ":0100100012347F\r\n", 2,
       "byte count 0x01, but the line holds 2 data bytes"},
      {"a character that is not a hex digit",
       head + ":02001000G234A8\r\n" + HexEnd(), 2,
       "character 'G' at column 10 is not a hex digit"},
      {"a NUL inside a record", withNul, 3,
       "byte 0x00 at column 13 is not a hex digit"},
      {"blank after the record", head + ":02001000123474 \r\n", 2,
       "byte 0x20 at column 16 is not a hex digit"},
      {"missing colon", head + "0200100012347F\r\n" + HexEnd(), 2,
       "record does not start with ':'"},
      {"blank before the colon", " " + kGood, 1,
       "record does not start with ':'"},
      {"odd number of digits", head + ":0200100012347\r\n", 2,
       "odd number of hex digits (13)"},
      {"record without its checksum", head + ":00000001\r\n", 2,
       "record too short (8 hex digits, at least 10 needed)"},
      {"unknown record type", head + HexRecord(6, 0, {1}) + HexEnd(), 2,
       "unknown record type 0x06"},
      {"extended address of one byte", HexRecord(4, 0, {1}) + HexEnd(), 1,
       "record type 0x04 with 1 data bytes, 2 expected"},
      {"end record with data", HexRecord(1, 0, {0}), 1,
       "record type 0x01 with 1 data bytes, 0 expected"},
      {"missing end record", kGood.substr(0, LineStart(kGood, 4)), 4,
       "end-of-file record missing"},
      {"empty text", "", 1, "end-of-file record missing"},
      {"only padding", std::string(4, '\0'), 1, "end-of-file record missing"},
      {"Ctrl-Z after the text", kGood + "\x1A", 5,
       "record does not start with ':'"},
      {"cut off in the middle of a record",
       kGood.substr(0, LineStart(kGood, 3) + 21), 3,
       "byte count 0x10, but the line holds 5 data bytes"},
      {"records after the last end record",
       kGood + HexRecord(0, 0x20, {1, 2}) + HexRecord(0, 0x22, {3, 4}), 5,
       "records follow the last end-of-file record"},
      {"LF-only text with a wrong checksum",
       LfOnly(head + ":0200100012347F\r\n" + HexEnd()), 2,
       "checksum 0x7F, expected 0xA8"},
  });
}

// A text whose records are each sound but that does not say one thing
// about every byte, or says nothing at all.
TEST(HexCheck, AmbiguousOrEmptyTextsAreDamaged) {
  // Four bytes at address 0 with no address record before them, which a later record then
  // contradicts.
  const std::string flash = HexRecord(0, 0, {0xAA, 0xBB, 0xCC, 0xDD});
  // Only the first differing byte is named: in the dropped-address case bytes 0 and 1 repeat AA
  // BB, and byte 2 holds 0x00 where 0xCC was. A segment record holding 0x1000 sets base 0x1000 *
  // 16 = 0x10000, so offset 0x10 there is the same 0x10010 that linear address 1 gives. Under
  // segment 0x1000, 16 bytes at 0xFFF8 start at 0x1FFF8 and would run past 0x1FFFF.
  ExpectEachDamaged({
      {"a later record rewrites a byte with another value",
       HexRecord(0, 0x10, {1, 2}) + HexRecord(0, 0x11, {3}) + HexEnd(), 2,
       "data at address 0x11 differs from earlier data there (0x03, before "
       "0x02)"},
      {"a block whose extended address record was dropped lands on flash",
       flash + HexRecord(0, 0, {0xAA, 0xBB, 0x00, 0x11}) + HexEnd(), 2,
       "data at address 0x2 differs from earlier data there (0x00, before "
       "0xCC)"},
      {"the same byte reached through two linear addresses",
       HexLinear(1) + HexRecord(0, 0x10, {1}) + HexRecord(2, 0, {0x10, 0x00}) +
           HexRecord(0, 0x10, {2}) + HexEnd(),
       4,
       "data at address 0x10010 differs from earlier data there (0x02, "
       "before 0x01)"},
      {"a rewrite, after data out of order, of a byte inside a run of "
       "adjacent records",
       HexRecord(0, 0, {1, 2}) + HexRecord(0, 2, {3, 4}) +
           HexRecord(0, 0x100, {5}) + HexRecord(0, 0x50, {6}) +
           HexRecord(0, 3, {9}) + HexEnd(),
       5,
       "data at address 0x3 differs from earlier data there (0x09, before "
       "0x04)"},
      {"a rewrite of a byte a record gave past a 64 KiB boundary",
       HexLinear(0) + HexRecord(0, 0xFFF8, std::vector<uint8_t>(16, 0x33)) +
           HexLinear(1) + HexRecord(0, 4, {0x44}) + HexEnd(),
       4,
       "data at address 0x10004 differs from earlier data there (0x44, "
       "before 0x33)"},
      {"linear address record with address field 0010",
       HexRecord(4, 0x10, {0, 0}) + flash + HexEnd(), 1,
       "record type 0x04 with address field 0x0010, 0x0000 expected"},
      {"segment address record with address field 0001",
       HexRecord(2, 1, {0, 0}) + flash + HexEnd(), 1,
       "record type 0x02 with address field 0x0001, 0x0000 expected"},
      {"a record crosses the end of its segment",
       HexRecord(2, 0, {0x10, 0x00}) +
           HexRecord(0, 0xFFF8, std::vector<uint8_t>(16, 0x33)) + HexEnd(),
       2, "data record at 0x1FFF8 crosses the end of its 64 KiB segment"},
      {"no data record", HexLinear(0) + HexEnd(), 2,
       "the file holds no data record"},
      {"only an end record", HexEnd() + "\r\n", 1,
       "the file holds no data record"},
  });
}

// What repeats itself, or runs on into the next 64 KiB under a linear
// address, still says one thing about every byte.
TEST(HexCheck, RepeatedIdenticalDataAndLinearRunsPass) {
  // Four bytes at 0x10 to 0x13, repeated with identical values in several cases.
  const std::string block = HexRecord(0, 0x10, {1, 2, 3, 4});
  // Sixteen bytes at 0xFFF0 end exactly at 0xFFFF, the last offset of their segment, so they pass
  // where the 0xFFF8 record under a segment fails; under a linear address the 0xFFF8 record may
  // run on into the next 64 KiB.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"the same record twice", block + block + HexEnd()},
      {"two files, each closed by its end record, sharing a block",
       block + HexEnd() + HexLinear(1) + HexRecord(0, 0, {9}) + block +
           HexEnd()},
      {"a record running into the next 64 KiB under a linear address",
       HexLinear(0) + HexRecord(0, 0xFFF8, std::vector<uint8_t>(16, 0x33)) +
           HexEnd()},
      {"blocks out of order that do not overlap",
       HexRecord(0, 0x100, {7, 8}) + block + HexRecord(0, 0x102, {9}) +
           HexEnd()},
      {"a run of adjacent records repeated after data out of order",
       block + HexRecord(0, 0x14, {5, 6}) + HexRecord(0, 0, {0}) +
           HexRecord(0, 0x12, {3, 4, 5}) + HexEnd()},
      {"a record ending at the end of its segment",
       HexRecord(2, 0, {0x10, 0x00}) +
           HexRecord(0, 0xFFF0, std::vector<uint8_t>(16, 0x33)) + HexEnd()},
  };
  for (const auto& c : cases) {
    const HexTextCheck check = Check(c.text);
    EXPECT_TRUE(check.ok) << c.name << ": line " << check.line << ": "
                          << check.problem;
  }
}

// Fed in pieces, a text with data out of address order is not called
// sound until its pieces have been fed a second time.
TEST(HexCheck, DataOutOfOrderIsComparedInASecondPass) {
  // Bytes 0x20 and 0x21 come first, then 0x10 out of order, then 0x21 again with the same value 2;
  // the repeat is matched against its earlier value only when the text is fed again.
  const std::string text = HexRecord(0, 0x20, {1, 2}) +
                           HexRecord(0, 0x10, {3}) +
                           HexRecord(0, 0x21, {2}) + HexEnd();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  HexTextChecker once;
  // One pass accepts every record, yet Finish fails because the out-of-order data has not yet been
  // compared.
  EXPECT_TRUE(once.Feed(bytes, text.size()));
  EXPECT_TRUE(once.NeedsSecondPass());
  EXPECT_FALSE(once.Finish().ok);

  HexTextChecker twice;
  twice.Feed(bytes, text.size());
  // The second pass over the same bytes settles the comparison, after which Finish reports the
  // text sound.
  EXPECT_TRUE(twice.FeedAgain(bytes, text.size()));
  const HexTextCheck check = twice.Finish();
  EXPECT_TRUE(check.ok) << check.line << ": " << check.problem;
}

TEST(HexCheck, StatusLineNamesTheLineAndTheProblem) {
  // The status line carries the same line number and problem as the check, tagged as an error and
  // closed by a blank and CR LF.
  const HexTextCheck check =
      Check(HexLinear(0) + ":0200100012347F\r\n" + HexEnd());
  EXPECT_EQ(HexCheckStatusLine(check),
            "[Error] : Hex File Damaged - Line 2 : checksum 0x7F, expected "
            "0xA8 \r\n");
}

// Any one hex digit changed to any other is found, on its own line.
TEST(HexCheck, EverySingleDigitChangeIsFound) {
  const char digits[] = "0123456789ABCDEF";
  int line = 1;
  for (size_t pos = 0; pos < kGood.size(); ++pos) {
    // The counter rises on '\n' before the skip, so characters after a line end count toward the
    // next line.
    if (kGood[pos] == '\n') ++line;
    // Colons and line ends are skipped; every other character of kGood is replaced in turn by each
    // digit in the list other than itself.
    if (kGood[pos] == ':' || kGood[pos] == '\r' || kGood[pos] == '\n') continue;
    for (const char* d = digits; *d != '\0'; ++d) {
      if (*d == kGood[pos]) continue;
      std::string damaged = kGood;
      damaged[pos] = *d;
      const HexTextCheck check = Check(damaged);
      EXPECT_FALSE(check.ok) << "position " << pos << " digit " << *d;
      // The damage must be reported on the very line that holds the changed digit.
      EXPECT_EQ(check.line, line) << "position " << pos << " digit " << *d;
    }
  }
}

// The text cut off anywhere before the end record is complete is refused.
TEST(HexCheck, EveryCutBeforeTheEndRecordIsFound) {
  // Both the CR LF form and the LF form are cut at every length.
  for (const std::string& text : {kGood, LfOnly(kGood)}) {
    // Up to the end record's checksum; its line end is not needed.
    const size_t complete = text.find_last_of('F') + 1;
    // Every prefix shorter than the complete end record must fail, the empty one included.
    for (size_t n = 0; n < complete; ++n) {
      EXPECT_FALSE(Check(text.substr(0, n)).ok) << "cut after " << n;
    }
    // The prefix that stops right after the end record's checksum passes without a trailing line
    // end.
    EXPECT_TRUE(Check(text.substr(0, complete)).ok);
  }
}

TEST(HexCheck, RandomBytesFail) {
  // Fixed seeds make each junk text the same on every run, so a failure names a seed that
  // reproduces it.
  for (unsigned seed = 1; seed <= 50; ++seed) {
    std::mt19937 gen(seed);
    std::string junk(1000, '\0');
    for (char& c : junk) c = static_cast<char>(gen() & 0xFF);
    const HexTextCheck check = Check(junk);
    EXPECT_FALSE(check.ok) << "seed " << seed;
    // Even junk is tied to a line numbered from 1 and given a problem text.
    EXPECT_GE(check.line, 1) << "seed " << seed;
    EXPECT_FALSE(check.problem.empty()) << "seed " << seed;
  }
}

// The images the program carries must pass the check that the download
// makes of every image before sending it.
TEST(HexCheck, EveryEmbeddedBootloaderImagePasses) {
  // Each product row's resource ID picks an embedded image, which must exist and pass the same
  // check.
  for (int i = 0; i < kProductCount; ++i) {
    const ProductEntry& row = kProductTable[i];
    SCOPED_TRACE(row.modelName);
    const auto image = EmbeddedBootImage(row.resourceId);
    ASSERT_FALSE(image.empty()) << "image " << row.resourceId;
    const HexTextCheck check = CheckHexText(image.data(), image.size());
    EXPECT_TRUE(check.ok) << "image " << row.resourceId << ": line "
                          << check.line << ": " << check.problem;
  }
}

}  // namespace
