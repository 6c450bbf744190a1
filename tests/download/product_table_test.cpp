// The product table, the embedded bootloader images and the boot version
// decision.
#include "download/product_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "download/bootimages/bootimages.h"
#include "download/bootloader_update.h"
#include "fakes.h"
#include "target/device_table.h"
#include "target/pic/pic_programmer.h"

namespace {

TEST(ProductTableTest, FindProductReturnsTheRowOrTheEndRow) {
  // Looking up each row's product code must return that very row, compared by address.
  for (int i = 0; i < kProductCount; ++i) {
    const ProductEntry& row = FindProduct(kProductTable[i].productCode);
    EXPECT_EQ(&row, &kProductTable[i]);
  }
  // An unknown code returns the row just past the last product, with code 0 and name "NONE", so
  // the table holds kProductCount + 1 rows.
  EXPECT_EQ(&FindProduct(4660), &kProductTable[kProductCount]);
  EXPECT_EQ(kProductTable[kProductCount].productCode, 0);
  EXPECT_STREQ(kProductTable[kProductCount].modelName, "NONE");
}

// Every row's image is in the form the HEX reader takes, carries the row's
// product code at 0xC00, the version 2500 at 0xC02 and the bootloader
// marker at 0xC04, and parses into a PIC image.
TEST(ProductTableTest, EveryRowHasItsBootloaderImage) {
  // The buffer is larger than any image and filled with 0xEE, so a write past the reported size
  // shows up.
  std::vector<uint8_t> buffer(0x20000 + 16, 0xEE);
  for (int i = 0; i < kProductCount; ++i) {
    const ProductEntry& row = kProductTable[i];
    SCOPED_TRACE(row.modelName);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    // Starting at -1 shows that the loader really set the size.
    int size = -1;
    ASSERT_TRUE(LoadBootloaderImage(row.resourceId, buffer.data(), size));
    EXPECT_GE(size, 42009);
    EXPECT_LE(size, 47126);
    EXPECT_EQ(buffer[size], 0xEE);  // nothing written past the image
    const std::string text(reinterpret_cast<const char*>(buffer.data()),
                           static_cast<size_t>(size));

    // CR LF lines, lower-case data records, one end record at the end,
    // type 04 records with upper address 0 only.
    size_t lines = 0, pos = 0;
    // Lines are split on CR LF; a last line without one fails the test.
    while (pos < text.size()) {
      const size_t cr = text.find("\r\n", pos);
      ASSERT_NE(cr, std::string::npos);
      const std::string line = text.substr(pos, cr - pos);
      ++lines;
      // Eleven characters is the shortest record: the colon, then count, address, type and
      // checksum digits.
      ASSERT_GE(line.size(), 11u);
      // After the colon come two count digits and four address digits, so the type sits at
      // characters 7 and 8.
      const std::string type = line.substr(7, 2);
      if (type == "00") {
        for (char ch : line.substr(1)) {
          EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))
              << line;
        }
      } else if (type == "04") {
        // Characters 9 to 12 are the data field of a type 04 record, which must be zero.
        EXPECT_EQ(line.substr(9, 4), "0000");
      } else {
        // Any other type must be the end record, and it must be the last line.
        EXPECT_EQ(line, ":00000001FF");
        EXPECT_EQ(cr + 2, text.size());
      }
      pos = cr + 2;
    }
    EXPECT_GT(lines, 900u);

    FakeClock clock;
    ScriptedChannel channel(clock);
    CProgramerPIC pic(&channel, clock, SilentPrompt::Instance());
    uint16_t product = 0, version = 0;
    int flag = -1;
    // The product at 0xC00 and the version at 0xC02 are read straight from the HEX text, before
    // any parse.
    EXPECT_TRUE(pic.ReadBufferInfo(text.data(), size, 0xC00, &product, 0xC02,
                                   &version, &flag));
    EXPECT_EQ(product, row.productCode);
    EXPECT_EQ(version, 2500);
    // The image is parsed into memory laid out for kFamilyDsPic33F, and the parse must return 1.
    pic.CreateMemory(kFamilyDsPic33F);
    EXPECT_EQ(pic.ReadHexBuffer(text.data(), size), 1);
    // The placeholder images' own marks (see docs/bootloader-images.md):
    // the "BL" marker the virtual target looks for, and GOTO 0xC00.
    EXPECT_EQ(pic.GetImageWord(0xC04), 0x424C);
    EXPECT_EQ(pic.GetImageWord(0xC05), 0x0000);
    EXPECT_EQ(pic.GetImageWord(0), 0x000C);      // GOTO 0xC00
    EXPECT_EQ(pic.GetImageWord(1), 0x0400);
  }
}

TEST(ProductTableTest, UnknownImageLeavesBufferAndSizeUnchanged) {
  uint8_t buffer[4] = {1, 2, 3, 4};
  int size = 7;
  // Resource IDs 0 and 144 have no image; the loader fails and touches neither the size nor the
  // buffer.
  EXPECT_FALSE(LoadBootloaderImage(0, buffer, size));
  EXPECT_FALSE(LoadBootloaderImage(144, buffer, size));
  EXPECT_EQ(size, 7);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_TRUE(EmbeddedBootImage(42).empty());
}

TEST(BootDecisionTest, Cases) {
  struct Case {
    const char* name;
    bool read;
    uint16_t targetProduct, targetBoot, fileProduct, registeredBefore;
    bool update;
    int resourceId;
    uint16_t registeredAfter;
    std::vector<std::string> logs;
  };
  // A target version that differs from the registered one is replaced in either direction, as 2600
  // (0xa28) against 2500 (0x9c4) shows. When the read succeeds, the target's product decides, so
  // the unknown 4660 gives no update and registers 0 even though the file's 13500 is known. When
  // the read fails, the file's product decides: 13500 yields resource 143 and registers 2500,
  // while the unknown 4660 leaves the registered 1234 alone.
  const std::vector<Case> cases = {
      {"current", true, 13600, 2500, 13600, 0, false, 0, 2500,
       {"Target Version Info Read Success  \r\n",
        "Version Check : Target Boot Version : 0x9c4, Registered Boot "
        "Version : 0x9c4  \r\n"}},
      {"newer is replaced too", true, 13650, 2600, 13650, 0, true, 160, 2500,
       {"Target Version Info Read Success  \r\n",
        "Version Check : Target Boot Version : 0xa28, Registered Boot "
        "Version : 0x9c4  \r\n"}},
      {"unknown product keeps the registered version", true, 4660, 1000, 13500,
       0, false, 0, 0,
       {"Target Version Info Read Success  \r\n",
        "Version Check : Target Boot Version : 0x3e8, Registered Boot "
        "Version : 0x0  \r\n"}},
      {"no versions, file product known", false, 0, 0, 13500, 0, true, 143,
       2500, {"Target Version Info Read Fail  \r\n"}},
      {"no versions, file product unknown", false, 0, 0, 4660, 1234, false, 0,
       1234, {"Target Version Info Read Fail  \r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    VersionInfo info;
    info.productCode = c.targetProduct;
    info.bootVersion = c.targetBoot;
    uint16_t registered = c.registeredBefore;
    const BootDecision d =
        DecideBootUpdate(c.read, info, c.fileProduct, registered, &sink);
    EXPECT_EQ(d.update, c.update);
    // The resource ID is checked only when an update is decided.
    if (c.update) {
      EXPECT_EQ(d.resourceId, c.resourceId);
    }
    EXPECT_EQ(registered, c.registeredAfter);
    // The decision writes log lines only, never status lines.
    EXPECT_EQ(sink.Texts('L'), c.logs);
    EXPECT_TRUE(sink.Texts('S').empty());
  }
}

TEST(BootDecisionTest, PreparationLoadsTheImageAndReports) {
  RecordingSink sink;
  ScriptedPrompt prompt;
  // A MiB of 0x55 shows exactly how far the preparation clears.
  std::vector<uint8_t> buffer(1048576, 0x55);
  int size = 0;
  BootDecision d{true, 143};
  ASSERT_TRUE(PrepareBootloaderImage(d, 2500, buffer.data(), size, &sink,
                                     prompt));
  const auto image = EmbeddedBootImage(143);
  EXPECT_EQ(size, static_cast<int>(image.size()));
  EXPECT_EQ(std::memcmp(buffer.data(), image.data(), image.size()), 0);
  // Zeros right after the image and up to index 511999, with 0x55 left at 512000, show that
  // 512,000 bytes are cleared before the image is copied in.
  EXPECT_EQ(buffer[image.size()], 0);  // the first 512,000 bytes are cleared
  EXPECT_EQ(buffer[511999], 0);
  EXPECT_EQ(buffer[512000], 0x55);
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].caption, "BootLoader");
  EXPECT_EQ(sink.Texts('S'), std::vector<std::string>{
                                 "[Message] : BootLoader Firmware Download \r\n"});
  // 0x8f is resource 143 written in hex.
  EXPECT_EQ(sink.Texts('L'), std::vector<std::string>{
                                 "BootLoader Download. ResourceID : 0x8f  \r\n"});

  // A missing image stops instead of programming the cleared buffer.
  RecordingSink sink2;
  ScriptedPrompt prompt2;
  // Resource 99 has no image, so preparation returns false with one error status line and an error
  // as the second box, and it writes no log line.
  EXPECT_FALSE(PrepareBootloaderImage(BootDecision{true, 99}, 2500,
                                      buffer.data(), size, &sink2, prompt2));
  ASSERT_EQ(sink2.Texts('S').size(), 1u);
  EXPECT_EQ(sink2.Texts('S')[0].rfind("[Error] : ", 0), 0u);
  ASSERT_EQ(prompt2.boxes.size(), 2u);
  EXPECT_EQ(prompt2.boxes[1].style, BoxStyle::Error);
  EXPECT_TRUE(sink2.Texts('L').empty());
}

}  // namespace
