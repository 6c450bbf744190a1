// The firmware file read a window at a time: its pieces, and every reader
// fed with them, must give exactly what the whole converted text gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "download/firmware_file.h"
#include "download/hex_check.h"
#include "fakes.h"
#include "hex_text.h"
#include "target/device_table.h"
#include "target/pic/pic_programmer.h"
#include "target/sam/sam_programmer.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Scrambles text into a string of the same length; the file written from it is what the conversion
// and FirmwareTextReader descramble back to text.
std::string Scrambled(const std::string& text) {
  std::string out(text.size(), '\0');
  ScrambleBytes(reinterpret_cast<const uint8_t*>(text.data()),
                reinterpret_cast<uint8_t*>(out.data()), text.size());
  return out;
}

// trunc makes each loop iteration replace the previous text instead of leaving a longer old tail.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What one reader made of a text: its result, its status lines and the
// whole row table.
struct Reading {
  int result = -1;
  std::vector<std::string> lines;
  std::vector<int> empty;
  std::vector<uint16_t> units;
  int highest = -1;
  bool infoFound = false;
  uint16_t code = 0, version = 0;
  int flag = -1;

  // The defaulted comparison checks every field, so two readings are equal only when result,
  // lines, row table, highest address and info all match.
  bool operator==(const Reading&) const = default;
};

template <typename Programer>
Reading Read(int family, const std::function<int(Programer&)>& parse,
             const std::function<bool(Programer&, uint16_t*, uint16_t*, int*)>&
                 info) {
  FakeClock clock;
  ScriptedPrompt prompt;
  RecordingSink sink;
  Programer p(nullptr, clock, prompt);
  p.statusSink = &sink;
  Reading r;
  // When info returns false without writing, code, version and flag keep their defaults 0, 0 and
  // -1, which then have to match too.
  r.infoFound = info(p, &r.code, &r.version, &r.flag);
  p.CreateMemory(family);
  r.result = parse(p);
  r.lines = sink.Texts('S');
  for (const auto& row : p.memory) {
    r.empty.push_back(row->empty);
    for (int i = 0; i < row->unitCount; ++i) r.units.push_back(row->Unit(i));
  }
  r.highest = p.highestAddress;
  return r;
}

// Texts that put line ends, long lines, NULs and damage at every place a
// window can end.
std::vector<std::pair<std::string, std::string>> Texts() {
  std::vector<std::pair<std::string, std::string>> texts;
  // One image with several linear-address records and data blocks; the variants below change only
  // its line ends, padding or tail.
  const std::string image =
      HexProgramFill(200) +
      HexRecord(0, 0x1800, {0x34, 0x12, 0x00, 0x00, 0xC4, 0x09, 0x00, 0x00}) +
      HexLinear(0x00FF) + HexRecord(0, 0xE000, {0x01, 0x02}) +
      HexLinear(0x01F0) + HexRecord(0, 0x0000, {0xAB, 0xCD, 0x00, 0x00});
  texts.push_back({"image, CR LF", image + HexEnd()});
  std::string lf, cr, mixed;
  // lf drops every CR, so cr turns each LF into a lone CR and mixed rotates the line endings.
  for (size_t i = 0; i < image.size(); ++i) {
    if (image[i] == '\r') continue;
    lf += image[i];
  }
  for (char c : lf) cr += c == '\n' ? '\r' : c;
  int n = 0;
  for (char c : lf) {
    if (c != '\n') {
      mixed += c;
      continue;
    }
    mixed += (++n % 3 == 0) ? "\r" : (n % 3 == 1) ? "\n" : "\r\n";
  }
  texts.push_back({"image, LF", lf + ":00000001FF\n"});
  texts.push_back({"image, lone CRs", cr + ":00000001FF\r"});
  texts.push_back({"image, mixed ends", mixed + ":00000001FF"});
  texts.push_back({"image, NUL padding", image + HexEnd() + std::string(300, '\0')});
  texts.push_back({"image, blank lines", "\r\n\r\n" + image + "\n\n" + HexEnd()});
  texts.push_back(
      {"long line", image + ":" + std::string(700, 'A') + "\r\n" + HexEnd()});
  texts.push_back({"NUL inside a line",
                   image + ":10000000\0" "0102\r\n" + HexEnd()});
  std::string damaged = image + HexEnd();
  // Flipping the low bit of the middle character damages one record without changing the length.
  damaged[damaged.size() / 2] ^= 0x01;
  texts.push_back({"damaged in the middle", damaged});
  // Dropping the last seven characters cuts into the final record, and the text has no end record.
  texts.push_back({"cut off", image.substr(0, image.size() - 7)});
  texts.push_back({"out of range", image + HexLinear(0x4000) +
                                       HexRecord(0, 0, {1, 2, 3, 4}) + HexEnd()});
  // Data out of address order has the check read the pieces twice.
  texts.push_back({"a byte given twice with different values",
                   image + HexRecord(0, 0x1802, {0x00, 0x01}) + HexEnd()});
  texts.push_back({"a block given twice alike",
                   image + HexRecord(0, 0x1800, {0x34, 0x12}) + HexEnd()});
  texts.push_back({"one character", ":"});
  texts.push_back({"ends in one character", image + HexEnd() + "x"});
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 gen(seed);
    std::string junk;
    // Mostly record-like text with line ends and NULs mixed in.
    const char alphabet[] = ":0123456789ABCDEF\r\n\r\n\0 0F";
    while (junk.size() < 3000) {
      junk += alphabet[gen() % (sizeof alphabet - 1)];
    }
    texts.push_back({"random, seed " + std::to_string(seed), junk});
  }
  return texts;
}

class FirmwareTextReaderTest : public ::testing::Test {
 protected:
  std::string Path() { return dir.Path() + "/fw.bin"; }

  TempDir dir;
  FakeClock clock;
  ScriptedPrompt prompt;
  RecordingSink sink;
};

// Every piece is the text descrambled, every piece but the last ends at a
// certain line end, and the check, the version scan and both families'
// parses over the pieces agree with the same over the whole text, for
// windows from 16 bytes up.
TEST_F(FirmwareTextReaderTest, PiecesReadAsTheWholeText) {
  // For each text, the whole-text check and both families' whole-buffer parses are the reference
  // the piecewise results must equal.
  for (const auto& [name, text] : Texts()) {
    WriteFile(Path(), Scrambled(text));
    const HexTextCheck wholeCheck = CheckHexText(
        reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const Reading wholePic = Read<CProgramerPIC>(
        kFamilyDsPic33F,
        [&](CProgramerPIC& p) {
          return p.ReadHexBuffer(text.data(), static_cast<int>(text.size()));
        },
        [&](CProgramerPIC& p, uint16_t* c, uint16_t* v, int* f) {
          return p.ReadBufferInfo(text.data(), static_cast<int>(text.size()),
                                  0xC00, c, 0xC02, v, f);
        });
    const Reading wholeSam = Read<CProgramerSAM>(
        kFamilyS3F828B,
        [&](CProgramerSAM& p) {
          return p.ReadHexBuffer(text.data(), static_cast<int>(text.size()));
        },
        [](CProgramerSAM&, uint16_t*, uint16_t*, int*) { return false; });

    // Windows as small as 16 bytes are shorter than the 700-character line, so a piece must grow
    // past the window to end at a line end.
    for (size_t window : {16u, 32u, 48u, 160u, 65536u}) {
      SCOPED_TRACE(name + ", window " + std::to_string(window));
      CProgramerPIC owner(nullptr, clock, prompt);
      FirmwareTextReader reader(window);
      int size = 0;
      ASSERT_TRUE(reader.Open(owner, Path(), size));
      EXPECT_EQ(size, static_cast<int>(text.size()));

      std::string joined;
      const char* piece;
      size_t length;
      HexTextChecker checker;
      bool checking = true;
      while (reader.Next(&piece, &length)) {
        // No piece is empty; each piece after the first must start right after a line end of the
        // previous one, and a CR LF pair is never split across pieces.
        ASSERT_GT(length, 0u);
        if (!joined.empty()) {
          const char last = joined.back();
          ASSERT_TRUE(last == '\n' || last == '\r') << "piece ends mid-line";
          if (last == '\r') {
            ASSERT_NE(piece[0], '\n') << "CR LF split";
          }
        }
        joined.append(piece, length);
        // Once Feed returns false, the checker has its answer and is fed no more pieces.
        if (checking) {
          checking =
              checker.Feed(reinterpret_cast<const uint8_t*>(piece), length);
        }
      }
      ASSERT_EQ(joined, text);
      // Out-of-order data makes the checker ask for a second pass; Rewind restarts the reader at
      // the first piece for FeedAgain.
      if (checker.NeedsSecondPass()) {
        reader.Rewind();
        while (reader.Next(&piece, &length) &&
               checker.FeedAgain(reinterpret_cast<const uint8_t*>(piece),
                                 length)) {
        }
      }
      const HexTextCheck check = checker.Finish();
      EXPECT_EQ(check.ok, wholeCheck.ok);
      EXPECT_EQ(check.line, wholeCheck.line);
      EXPECT_EQ(check.problem, wholeCheck.problem);

      const Reading pic = Read<CProgramerPIC>(
          kFamilyDsPic33F,
          [&](CProgramerPIC& p) {
            // Each parse and scan rewinds first, because the same reader has already been read to
            // its end.
            reader.Rewind();
            return p.ReadHexText(reader);
          },
          [&](CProgramerPIC& p, uint16_t* c, uint16_t* v, int* f) {
            reader.Rewind();
            return p.ReadTextInfo(reader, 0xC00, c, 0xC02, v, f);
          });
      EXPECT_TRUE(pic == wholePic);
      // The lines are compared on their own as well, so a mismatch in status text shows in the
      // failure message.
      EXPECT_EQ(pic.lines, wholePic.lines);
      const Reading sam = Read<CProgramerSAM>(
          kFamilyS3F828B,
          [&](CProgramerSAM& p) {
            reader.Rewind();
            return p.ReadHexText(reader);
          },
          [](CProgramerSAM&, uint16_t*, uint16_t*, int*) { return false; });
      EXPECT_TRUE(sam == wholeSam);
      // Nothing wrote the file during the passes, so Changed must stay false.
      EXPECT_FALSE(reader.Changed());
    }
  }
}

// Opened and refused as the conversion does it, with the same lines.
TEST_F(FirmwareTextReaderTest, RefusesWhatTheConversionRefuses) {
  struct Case {
    const char* name;
    long size;  // -1: no file
  };
  // Sizes 0 and one past the buffer must fail, the largest must succeed, and in every case both
  // paths post the same lines.
  for (const Case& c : {Case{"missing", -1}, Case{"empty", 0},
                        Case{"too large", static_cast<long>(kImageBufferSize) + 1},
                        Case{"largest", static_cast<long>(kImageBufferSize)}}) {
    SCOPED_TRACE(c.name);
    // Removing first makes the missing case real even after an earlier case wrote the file.
    fs::remove(Path());
    if (c.size >= 0) WriteFile(Path(), std::string(static_cast<size_t>(c.size), 'A'));
    RecordingSink viaConvert, viaReader;
    CProgramerPIC a(nullptr, clock, prompt), b(nullptr, clock, prompt);
    a.statusSink = &viaConvert;
    b.statusSink = &viaReader;
    // A heap buffer of the full image size, since the conversion may write up to kImageBufferSize
    // bytes into it.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kImageBufferSize]);
    int convertSize = -1, readerSize = -1;
    const bool converted = ConvertFirmwareFile(buffer.get(), a, Path(), convertSize);
    FirmwareTextReader reader;
    EXPECT_EQ(reader.Open(b, Path(), readerSize), converted);
    EXPECT_EQ(viaReader.Texts('S'), viaConvert.Texts('S'));
    if (converted) {
      EXPECT_EQ(readerSize, convertSize);
    }
  }
}

// A file written to while it is read says so: the passes over it may have
// read different texts.
TEST_F(FirmwareTextReaderTest, SaysWhenTheFileChanged) {
  WriteFile(Path(), Scrambled(HexProgramFill(64) + HexEnd()));
  CProgramerPIC owner(nullptr, clock, prompt);
  FirmwareTextReader reader;
  int size = 0;
  ASSERT_TRUE(reader.Open(owner, Path(), size));
  EXPECT_FALSE(reader.Changed());
  // Changed must report the append even though no piece has been read since Open.
  std::ofstream(Path(), std::ios::binary | std::ios::app) << "more";
  EXPECT_TRUE(reader.Changed());
}

// The key stream taken in parts of 16 bytes gives the bytes of one pass.
TEST(KeyStreamTest, PartsGiveTheWholeStream) {
  std::vector<uint8_t> in(1000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> whole(in.size()), parts(in.size());
  ScrambleBytes(in.data(), whole.data(), in.size());
  // KeyStream carries the generator state between Apply calls, so each part continues the stream
  // where the last one stopped.
  KeyStream key;
  size_t at = 0;
  // Parts of 16, 32, 0, 160 and 48 bytes, one of them empty, cover 256 bytes; the remaining 744 go
  // in the last call.
  for (size_t part : {16u, 32u, 0u, 160u, 48u}) {
    key.Apply(in.data() + at, parts.data() + at, part);
    at += part;
  }
  key.Apply(in.data() + at, parts.data() + at, in.size() - at);
  EXPECT_EQ(parts, whole);
}

}  // namespace
