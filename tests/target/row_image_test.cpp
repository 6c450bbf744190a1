// One row of either family's image, as the parse leaves it: a row that never
// received data, one that received one unit, and a configuration row without
// data. Rows take their storage only when data arrives, so the rows never
// stored must still behave as erased rows in every operation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "target/device_table.h"
#include "target/pic/pic_programmer.h"
#include "target/sam/sam_programmer.h"

namespace {

struct Case {
  const char* name;
  bool sam;
  int family;
  int row;           // index in the family's table
  int storeOffset;   // unit offset in the row to store `hex` at; -1 none
  const char* hex;
  // What the row then is.
  int empty;
  uint16_t storedUnit;                 // Unit(storeOffset), or Unit(0)
  int getWord;                         // GetWord's result at that unit
  std::vector<uint8_t> blockAround;    // packed bytes at blockAt..
  int blockAt;
  std::vector<uint8_t> sent;           // what WriteRow sends (acknowledged)
};

const Case kCases[] = {
    {"PIC program row never stored", false, kFamilyDsPic33F, 5, -1, "",
     1, 0xFFFF, 0, {0xFF, 0xFF, 0xFF}, 1533, {}},
    {"PIC program row stored once", false, kFamilyDsPic33F, 5, 3, "1234",
     0, 0x1234, 1, {0xFF, 0xFF, 0x12, 0xFF, 0xFF, 0xFF}, 3,
     {}},  // sent: the whole row (checked by its length below)
    {"dsPIC30F EEPROM row never stored", false, kFamilyDsPic30F, 1536 + 9, -1,
     "", 1, 0xFFFF, 0, {0xFF, 0xFF}, 0, {}},
    {"PIC configuration row without data", false, kFamilyDsPic33F, 1664 + 2,
     -1, "", 1, 0xFFFF, 0, {0xFF, 0xFF, 0xFF}, 0, {0xFF, 0xFF, 0xFF}},
    {"S3F8 flash row never stored", true, kFamilyS3F828B, 7, -1, "", 1,
     0xFFFF, 1, {0xFF, 0xFF}, 126, {}},
    {"S3F8 flash row stored once", true, kFamilyS3F828B, 7, 5, "A5", 0, 0xA5,
     1, {0xFF, 0xA5, 0xFF}, 4, {}},
    {"S3F8 fuse row without data", true, kFamilyS3F828B, 640, -1, "", 1,
     0xFFFF, 1, {0xFF, 0xFF, 0xFF, 0xFF}, 0, {}},
};

TEST(RowImage, EveryOperationOnStoredAndUnstoredRows) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedChannel channel(clock);
    ScriptedPrompt prompt;
    // Every write is accepted.
    channel.onSend = [](const std::vector<uint8_t>&, ScriptedChannel& ch) {
      ch.Inject({0x01});
    };
    std::unique_ptr<CProgramer> p;
    if (c.sam) {
      p = std::make_unique<CProgramerSAM>(&channel, clock, prompt);
    } else {
      p = std::make_unique<CProgramerPIC>(&channel, clock, prompt);
    }
    p->CreateMemory(c.family);
    CMemory& row = *p->memory[static_cast<size_t>(c.row)];
    const int unit = c.storeOffset >= 0 ? c.storeOffset : 0;
    const int address = row.baseAddress + unit;
    if (c.storeOffset >= 0) {
      ASSERT_EQ(row.StoreWord(address, c.hex), 1);
      // A neighbour of the stored unit stays erased.
      EXPECT_EQ(row.Unit(unit == 0 ? 1 : unit - 1), 0xFFFF);
    }
    EXPECT_EQ(row.empty, c.empty);
    EXPECT_EQ(row.Unit(unit), c.storedUnit);
    EXPECT_EQ(row.Unit(row.unitCount - 1), 0xFFFF);
    int value = -1;
    EXPECT_EQ(row.GetWord(address, &value), c.getWord);
    if (c.getWord == 1 && !c.sam) {
      EXPECT_EQ(value, c.storedUnit);
    }

    row.PackRow();
    const uint8_t* block = row.Block();
    EXPECT_EQ(std::vector<uint8_t>(block + c.blockAt,
                                   block + c.blockAt + c.blockAround.size()),
              c.blockAround);

    EXPECT_EQ(row.WriteRow(&channel), 0);
    if (c.empty == 0) {
      // The row goes out whole: its header and all its data bytes.
      ASSERT_FALSE(channel.sent.empty());
      EXPECT_GE(channel.sent.size(), static_cast<size_t>(c.sam ? row.rowLength
                                                               : 3 * row.rowLength));
    } else if (c.sent.empty()) {
      EXPECT_TRUE(channel.sent.empty()) << "a row without data was sent";
    } else {
      // A configuration register goes out with its erased value.
      ASSERT_GE(channel.sent.size(), 2u);
      EXPECT_EQ(std::vector<uint8_t>(channel.sent.end() - 2, channel.sent.end()),
                std::vector<uint8_t>(c.sent.begin(), c.sent.begin() + 2));
    }
  }
}

}  // namespace
