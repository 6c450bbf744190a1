#include "target/device_table.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Case {
  uint16_t deviceId;
  uint16_t processId;
  const char* name;  // null: no row matches
  int family;
};

class LookupTest : public testing::TestWithParam<Case> {};

TEST_P(LookupTest, FindsTheRowOfBothIds) {
  const Case& c = GetParam();
  DeviceEntry e = LookupDevice(c.deviceId, c.processId);
  if (c.name == nullptr) {
    // The walk ends at the end row: no name, every number 0.
    EXPECT_EQ(e.name, nullptr);
    EXPECT_EQ(e.deviceId, 0);
    EXPECT_EQ(e.processId, 0);
    EXPECT_EQ(e.family, 0);
    return;
  }
  ASSERT_NE(e.name, nullptr);
  EXPECT_STREQ(e.name, c.name);
  EXPECT_EQ(e.deviceId, c.deviceId);
  EXPECT_EQ(e.processId, c.processId);
  EXPECT_EQ(e.family, c.family);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, LookupTest,
    testing::Values(
        Case{0x0040, 1, "dsPIC30F2010", 0},       // first row
        Case{0x00C1, 3, "dsPIC33FJ64GP206", 1},   // same ID, process 3
        Case{0x00C1, 1, "dsPIC30F3012", 0},       // same ID, process 1
        Case{0x0240, 1, "dsPIC30F2011", 0},       // second ID of a name
        Case{0x0623, 3, "dsPIC33FJ128MC204", 1},  // the one ID above 0xFF
        Case{0x007B, 3, "PIC24HJ256GP610", 2},
        Case{0x040D, 3, "PIC24FJ128GA010", 3},  // last PIC row
        Case{0x0001, 1, "S3F828B", 0x65}, Case{0x0001, 2, "S3F84ZB", 0x66},
        Case{0x0002, 1, "ATmega128", 0xC9},
        Case{0x0001, 3, nullptr, 0},  // ID known, process not
        Case{0x0040, 3, nullptr, 0},
        Case{0x0000, 0, nullptr, 0},  // the end row's own key
        Case{0xFFFF, 15, nullptr, 0}));

TEST(DeviceTable, HasEightyOneRowsAndAnEndRow) {
  for (int i = 0; i < kDeviceCount; ++i) {
    EXPECT_NE(kDeviceTable[i].name, nullptr) << "row " << i;
  }
  EXPECT_EQ(kDeviceTable[kDeviceCount].name, nullptr);
  EXPECT_EQ(kDeviceTable[kDeviceCount].family, 0);
}

TEST(DeviceTable, FamiliesFollowTheRowBlocks) {
  for (int i = 0; i < kDeviceCount; ++i) {
    const DeviceEntry& e = kDeviceTable[i];
    int want = i <= 27 ? 0 : i <= 55 ? 1 : i <= 68 ? 2 : i <= 77 ? 3 : -1;
    if (want >= 0) {
      EXPECT_EQ(e.family, want) << e.name;
      // The programmer is chosen by ID: no PIC row may use 1 or 2.
      EXPECT_GT(e.deviceId, 2) << e.name;
      const char* prefix = want == 0   ? "dsPIC30F"
                           : want == 1 ? "dsPIC33FJ"
                           : want == 2 ? "PIC24HJ"
                                       : "PIC24FJ";
      EXPECT_EQ(std::strncmp(e.name, prefix, std::strlen(prefix)), 0) << e.name;
      EXPECT_EQ(e.processId, want == 0 ? 1 : 3) << e.name;
    }
  }
}

TEST(DeviceTable, EveryRowIsFoundByItsOwnKey) {
  // No two rows share both IDs, so no earlier row shadows a later one.
  for (int i = 0; i < kDeviceCount; ++i) {
    const DeviceEntry& row = kDeviceTable[i];
    DeviceEntry found = LookupDevice(row.deviceId, row.processId);
    EXPECT_EQ(found.name, row.name) << "row " << i;
  }
}

TEST(DeviceTable, FindByNameTakesTheFirstRowAndIsCaseSensitive) {
  const DeviceEntry* e = FindDeviceByName("dsPIC30F2012");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->deviceId, 0x00C2);  // not the later 0x0241
  e = FindDeviceByName("S3F84ZB");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->family, 0x66);
  EXPECT_EQ(FindDeviceByName("DSPIC30F2010"), nullptr);
  EXPECT_EQ(FindDeviceByName("dsPIC30F201"), nullptr);
  EXPECT_EQ(FindDeviceByName(""), nullptr);
}

}  // namespace
