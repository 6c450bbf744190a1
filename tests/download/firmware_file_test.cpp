/*
 * Tests the firmware-file conversion. ScrambleBytes is checked against a key stream computed one
 * step at a time, and checked for being its own inverse and for working in place.
 * ConvertFirmwareFile is checked to descramble a file into the caller's buffer and set the size.
 * ConvertTest gives each test a fresh temporary directory, a buffer filled with a 0xA5 sentinel,
 * and a programmer whose sink records status lines, so each test sees which bytes were written and
 * which lines were posted. The parameterized cases check that each refused file posts exactly one
 * line, leaves buffer and size alone, and is refused by FirmwareTextReader::Open with the same
 * line.
 */
#include "download/firmware_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fakes.h"

namespace fs = std::filesystem;

namespace {

// The conversion needs a programmer only as the owner of the status sink;
// none of the family operations is reached.
class SinkOnlyProgramer final : public CProgramer {
 public:
  SinkOnlyProgramer(CCommChannel* channel, Clock& clock, OperatorPrompt& p)
      : CProgramer(channel, clock, p, 0) {}
  void CreateMemory(int) override { ADD_FAILURE(); }
  int ReadTargetData() override { return Unexpected(); }
  bool ProgramTarget() override { return Unexpected() != 0; }
  int ReadTargetVersion(VersionInfo*, int*) override { return Unexpected(); }
  int ReadVersionAddresses(VersionAddresses*) override { return Unexpected(); }
  int ReadHexText(HexTextSource&) override { return Unexpected(); }
  bool ReadTextInfo(HexTextSource&, int, uint16_t*, int, uint16_t*,
                    int*) override {
    return Unexpected() != 0;
  }

 private:
  // Each override records a test failure through this, so a conversion that strays into
  // programming or parsing fails the test instead of passing silently; the returned 0 only
  // satisfies the signatures.
  int Unexpected() {
    ADD_FAILURE() << "the conversion called a family operation";
    return 0;
  }
};

// Expected status lines, byte for byte: the open line has no space before CR LF while the read and
// size lines have one, so the comparisons also pin that spacing.
const std::string kOpenFail = "[Error] : Bin File Open Fail - Convert\r\n";
const std::string kReadFail = "[Error] : Bin File Read Fail - Convert \r\n";
const std::string kTooLarge = "[Error] : Bin File Too Large - Convert \r\n";

// Produces the file bytes a conversion should turn back into text; since ScrambleBytes is its own
// inverse, the same call both makes and undoes the scrambling.
std::vector<uint8_t> Scrambled(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  ScrambleBytes(reinterpret_cast<const uint8_t*>(text.data()), out.data(),
                text.size());
  return out;
}

class ConvertTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array; each test
    // gets its own directory, removed whole in TearDown.
    char tmpl[] = "/tmp/qv_conv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The sink is attached before any conversion so every status line lands in sink.events.
    programmer.statusSink = &sink;
    // A sentinel shows every byte the conversion touches.
    buffer.assign(kImageBufferSize, 0xA5);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The temporary ofstream is flushed and closed at the end of its statement, so the file is
  // complete before the returned path is used.
  std::string File(const std::string& name, const std::vector<uint8_t>& b) {
    const std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()),
               static_cast<std::streamsize>(b.size()));
    return p;
  }
  bool Convert(const std::string& path) {
    return ConvertFirmwareFile(buffer.data(), programmer, path, size);
  }
  // True when every byte from the given index on still holds the 0xA5 sentinel, meaning nothing
  // was written from there onward.
  bool BufferUntouchedFrom(size_t from) const {
    for (size_t i = from; i < buffer.size(); ++i) {
      if (buffer[i] != 0xA5) return false;
    }
    return true;
  }

  fs::path dir;
  FakeClock clock;
  ScriptedChannel channel{clock};
  ScriptedPrompt prompt;
  SinkOnlyProgramer programmer{&channel, clock, prompt};
  RecordingSink sink;
  std::vector<uint8_t> buffer;
  // A start value no conversion would produce, so a failing case can be shown to leave size at -7.
  int size = -7;
};

TEST(ScrambleBytes, KeyStreamStartsFromTheSeed) {
  // Key bytes of state 0x2B under s = s*214013 + 2531011, bits 16..30, % 255.
  const uint8_t want[] = {179, 184, 160, 186, 132, 231, 163, 126, 190, 84};
  uint8_t zeros[10] = {};
  uint8_t key[10];
  ScrambleBytes(zeros, key, 10);
  EXPECT_EQ(std::vector<uint8_t>(key, key + 10),
            std::vector<uint8_t>(want, want + 10));
}

// The key stream one step at a time, as defined.
std::vector<uint8_t> StepByStepKeys(size_t n) {
  std::vector<uint8_t> keys(n);
  uint32_t s = 0x2B;
  for (size_t i = 0; i < n; ++i) {
    // First step: 43*214013+2531011 = 11733570; shifted right 16 gives 179, masked to 15 bits
    // still 179, and 179 % 255 = 179, the first expected key above. The uint32_t arithmetic wraps
    // modulo 2^32.
    s = s * 214013u + 2531011u;
    keys[i] = static_cast<uint8_t>(((s >> 16) & 0x7FFFu) % 255u);
  }
  return keys;
}

TEST(ScrambleBytes, MatchesTheStepByStepStreamAtEveryLength) {
  const std::vector<uint8_t> keys = StepByStepKeys(kImageBufferSize);
  const std::vector<uint8_t> zeros(kImageBufferSize, 0);
  std::vector<uint8_t> out(kImageBufferSize);
  // Short lengths around the blocks of the computation, then the largest.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  lengths.push_back(kImageBufferSize - 1);
  lengths.push_back(kImageBufferSize);
  for (size_t n : lengths) {
    // Refilling with 0xEE before each length lets the check after the call catch a write one byte
    // past n.
    std::fill(out.begin(), out.end(), 0xEE);
    ScrambleBytes(zeros.data(), out.data(), n);
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, keys.begin()))
        << "length " << n;
    if (n < out.size()) {
      EXPECT_EQ(out[n], 0xEE) << "wrote past " << n;
    }
  }
}

TEST(ScrambleBytes, IsItsOwnInverseAndNeverUsesKey255) {
  std::vector<uint8_t> data(kImageBufferSize);
  // The fixed seed keeps the random data the same on every run.
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> once(data.size()), twice(data.size());
  ScrambleBytes(data.data(), once.data(), data.size());
  ScrambleBytes(once.data(), twice.data(), once.size());
  EXPECT_EQ(twice, data);
  // A single pass must change the data, so the double pass giving it back cannot come from
  // all-zero keys.
  EXPECT_NE(once, data);

  // All-ones input shows the key as its complement: 0xFF ^ key is never 0.
  std::vector<uint8_t> ones(kImageBufferSize, 0xFF), out(ones.size());
  ScrambleBytes(ones.data(), out.data(), ones.size());
  // Keys are reduced % 255, so they lie in 0..254; 0xFF XOR any such key is non-zero, so a zero
  // output byte would mean a key of 255.
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 0);

  // In place gives the same as out of place.
  ScrambleBytes(data.data(), data.data(), data.size());
  EXPECT_EQ(data, once);
}

TEST_F(ConvertTest, TurnsTheFileBackIntoItsTextAndTouchesNothingElse) {
  const std::string text =
      ":020000040000fa\r\n:10000000000102030405060708090a0b0c0d0e0f78\r\n"
      ":00000001FF\r\n";
  const std::vector<uint8_t> bin = Scrambled(text);
  const std::string path = File("fw.bin", bin);
  // Two passes into the same buffer show the conversion writes the same text and size each time,
  // with nothing left over from the first pass.
  for (int pass = 0; pass < 2; ++pass) {  // same text in every pass
    ASSERT_TRUE(Convert(path));
    EXPECT_EQ(size, static_cast<int>(text.size()));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + size), text);
    // Bytes past the text length keep the sentinel, so the conversion writes only as many bytes as
    // the file holds.
    EXPECT_TRUE(BufferUntouchedFrom(text.size()));
  }
  // A successful conversion posts no status line.
  EXPECT_TRUE(sink.events.empty());
  // The file itself is never changed.
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> after((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(after, bin);
}

TEST_F(ConvertTest, AcceptsAFileOfExactlyTheBufferSize) {
  // kImageBufferSize bytes is the largest file accepted; the OneByteTooLarge case shows one more
  // is refused.
  std::vector<uint8_t> bin(kImageBufferSize, 0x3C);
  ASSERT_TRUE(Convert(File("full.bin", bin)));
  EXPECT_EQ(size, static_cast<int>(kImageBufferSize));
  std::vector<uint8_t> back(bin.size());
  // Scrambling the buffer again must give back the file bytes, since the conversion descrambled
  // them with the same stream.
  ScrambleBytes(buffer.data(), back.data(), back.size());
  EXPECT_EQ(back, bin);
}

// One refused-file case: its test name, how its path is made, and the single status line expected.
struct FailCase {
  const char* name;
  long fileSize;  // -1: no file at all; -2: a directory; -3: a FIFO;
                  // -4: the device /dev/zero
  const std::string* line;
};

class ConvertFailTest : public ConvertTest,
                        public testing::WithParamInterface<FailCase> {};

TEST_P(ConvertFailTest, PostsTheLineAndLeavesBufferAndSizeAlone) {
  const FailCase& c = GetParam();
  std::string path = (dir / "fw.bin").string();
  // Non-negative sizes write a file of that many 0x41 bytes; the negative values select the
  // special paths listed on fileSize.
  if (c.fileSize >= 0) {
    File("fw.bin", std::vector<uint8_t>(static_cast<size_t>(c.fileSize), 0x41));
  } else if (c.fileSize == -2) {
    fs::create_directory(path);
  } else if (c.fileSize == -3) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  } else if (c.fileSize == -4) {
    // /dev/zero exists but is a character device, and it is expected to fail at open with the open
    // line rather than be read.
    path = "/dev/zero";
  }
  EXPECT_FALSE(Convert(path));
  // Exactly one 'S' status line must be posted, and it must be the case's line.
  EXPECT_EQ(sink.Texts('S'), std::vector<std::string>{*c.line});
  EXPECT_EQ(size, -7);
  EXPECT_TRUE(BufferUntouchedFrom(0));
  // The reader that takes the file a window at a time refuses it alike.
  sink.events.clear();
  FirmwareTextReader reader;
  int readerSize = -7;
  // The reader gets the same owner and path, so its refusal is compared line for line with the
  // conversion's.
  EXPECT_FALSE(reader.Open(programmer, path, readerSize));
  EXPECT_EQ(sink.Texts('S'), std::vector<std::string>{*c.line});
  EXPECT_EQ(readerSize, -7);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConvertFailTest,
    testing::Values(FailCase{"Missing", -1, &kOpenFail},
                    FailCase{"Directory", -2, &kOpenFail},
                    FailCase{"Fifo", -3, &kOpenFail},
                    FailCase{"DeviceNode", -4, &kOpenFail},
                    FailCase{"Empty", 0, &kReadFail},
                    FailCase{"OneByteTooLarge",
                             static_cast<long>(kImageBufferSize) + 1,
                             &kTooLarge}),
    [](const testing::TestParamInfo<FailCase>& i) { return i.param.name; });

// The file is only read: one its reader may not write (mode 0444, owned by
// root, read by an ordinary user) converts like any other, and nothing in
// the reading asks for more than reading.
TEST_F(ConvertTest, ReadOnlyFileIsRead) {
  const std::string text = ":00000001FF\r\n";
  const std::string path = File("ro.bin", Scrambled(text));
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // mkdtemp creates the directory with mode 0700, so it is opened up for the ordinary user to
  // reach the file.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // The super-user may write any file: test as an ordinary user then.
  const bool root = ::geteuid() == 0;
  if (root) {
    // The effective user is switched only when running as root; as an ordinary user the test
    // already cannot write a 0444 file.
    ASSERT_EQ(::seteuid(65534), 0);
  }
  const bool ok = Convert(path);
  FirmwareTextReader reader;
  int readerSize = 0;
  const bool opened = reader.Open(programmer, path, readerSize);
  // For a readable regular file, FirmwareOpenError gives an empty string.
  const std::string openError = FirmwareOpenError(path);
  // All calls needing the ordinary user run before switching back, and the checks come after, so a
  // failing expectation still leaves root restored.
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + size), text);
  EXPECT_TRUE(opened);
  EXPECT_EQ(readerSize, static_cast<int>(text.size()));
  EXPECT_EQ(openError, "");
  EXPECT_TRUE(sink.events.empty());
}

// The reason a front end names after the open failure line.
TEST_F(ConvertTest, OpenErrorNamesWhatIsNoRegularFile) {
  const std::string fifo = (dir / "fifo.bin").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(dir / "folder.bin");
  // A FIFO and a character device both give the kNotARegularFile text, while a directory and a
  // missing path give the system's error text.
  EXPECT_EQ(FirmwareOpenError(fifo), kNotARegularFile);
  EXPECT_EQ(FirmwareOpenError("/dev/urandom"), kNotARegularFile);
  EXPECT_EQ(FirmwareOpenError((dir / "folder.bin").string()),
            "Is a directory");
  EXPECT_EQ(FirmwareOpenError((dir / "missing.bin").string()),
            "No such file or directory");
}

TEST_F(ConvertTest, WithoutASinkFailsSilently) {
  // With no sink, a failure still returns false and posts nothing.
  programmer.statusSink = nullptr;
  EXPECT_FALSE(Convert((dir / "missing.bin").string()));
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
