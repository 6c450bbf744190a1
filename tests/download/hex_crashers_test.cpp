// Replays every input of tests/data/hex_crashers (plain HEX text, odd on
// purpose) through what the download job does with a firmware file: the
// conversion, the product-code scan and the HEX parse of both families.
// Under the sanitizer build any overrun or undefined step fails the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "download/firmware_file.h"
#include "fakes.h"
#include "target/pic/pic_programmer.h"
#include "target/sam/sam_programmer.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> Seeds() {
  std::vector<fs::path> out;
  for (const auto& e :
       fs::directory_iterator(fs::path(QV_TEST_DATA_DIR) / "hex_crashers")) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<char> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

// Every status line is tagged and carries its own line end.
void ExpectWellFormedLines(const RecordingSink& sink, const std::string& ctx) {
  for (const std::string& line : sink.Texts('S')) {
    EXPECT_EQ(line.rfind("[", 0), 0u) << ctx << ": " << line;
    ASSERT_GE(line.size(), 2u) << ctx;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << ctx << ": " << line;
  }
}

struct Family {
  const char* name;
  bool pic;
  int code;
};

TEST(HexCrashers, ReplayThroughConversionScanAndParse) {
  const std::vector<fs::path> seeds = Seeds();
  ASSERT_GE(seeds.size(), 10u) << "the seed inputs are missing";

  char tmpl[] = "/tmp/qv_crash_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  FakeClock clock;
  ScriptedPrompt prompt;
  const Family families[] = {
      {"pic30", true, 0}, {"pic33", true, 1}, {"sam", false, 0x65}};

  for (const fs::path& seed : seeds) {
    const std::vector<char> plain = ReadAll(seed);
    SCOPED_TRACE(seed.filename().string());

    // The operator's file is the scrambled text.
    std::vector<uint8_t> bin(plain.size());
    ScrambleBytes(reinterpret_cast<const uint8_t*>(plain.data()), bin.data(),
                  bin.size());
    const fs::path binPath = dir / "fw.bin";
    std::ofstream(binPath, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bin.data()),
               static_cast<std::streamsize>(bin.size()));

    for (const Family& f : families) {
      SCOPED_TRACE(f.name);
      ScriptedChannel channel(clock);
      std::unique_ptr<CProgramer> p;
      if (f.pic) {
        p = std::make_unique<CProgramerPIC>(&channel, clock, prompt);
      } else {
        p = std::make_unique<CProgramerSAM>(&channel, clock, prompt);
      }
      RecordingSink sink;
      p->statusSink = &sink;

      std::vector<uint8_t> image(kImageBufferSize, 0);
      int size = 0;
      const bool converted =
          ConvertFirmwareFile(image.data(), *p, binPath.string(), size);
      if (plain.empty()) {
        EXPECT_FALSE(converted);
        continue;
      }
      ASSERT_TRUE(converted);
      ASSERT_EQ(size, static_cast<int>(plain.size()));
      ASSERT_TRUE(std::equal(plain.begin(), plain.end(), image.begin()));

      // Exactly the text, on the heap, so a read past it is caught.
      std::unique_ptr<char[]> text(new char[plain.size()]);
      std::copy(plain.begin(), plain.end(), text.get());

      uint16_t product = 0, version = 0;
      int flag = -1;
      if (p->ReadBufferInfo(text.get(), size, 0xC00, &product, 0xC02, &version,
                            &flag)) {
        EXPECT_TRUE(flag == 0 || flag == 1);
      }
      p->CreateMemory(f.code);
      sink.events.clear();
      const int parsed = p->ReadHexBuffer(text.get(), size);
      EXPECT_TRUE(parsed == 0 || parsed == 1);
      ASSERT_FALSE(sink.events.empty());
      EXPECT_EQ(sink.events.front().text, "[Message] : Reading HexFile \r\n");
      ExpectWellFormedLines(sink, f.name);
      for (auto& row : p->memory) row->PackRow();
      EXPECT_TRUE(channel.sent.empty());  // nothing goes to a target
    }
  }
  fs::remove_all(dir);
}

}  // namespace
