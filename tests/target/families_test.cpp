#include "target/families/families.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "target/device_table.h"
#include "target/pic/pic_programmer.h"
#include "target/sam/sam_programmer.h"

namespace {

// Every chip the table identifies is served by the programmer of its
// family code's kind: S3F8 codes by the S3F8 programmer, the PIC codes by
// the PIC programmer, and the ATmega128 by none at all.
TEST(FamiliesTest, EveryTableRowGetsTheProgrammerOfItsKind) {
  for (int i = 0; i < kDeviceCount; ++i) {
    const DeviceEntry& row = kDeviceTable[i];
    SCOPED_TRACE(row.name);
    const TargetFamily& family = FamilyOfDevice(row);
    // The device ID alone (as a front end holds it) names the same family.
    EXPECT_EQ(&FamilyOfDevice(row.deviceId), &family);
    EXPECT_EQ(family.kind, row.kind);
    if (row.family == kFamilyATmega128) {
      EXPECT_EQ(family.make, nullptr);
      EXPECT_STREQ(family.name, "none");
      continue;
    }
    ASSERT_NE(family.make, nullptr);
    std::unique_ptr<CProgramer> p =
        family.make(nullptr, SteadyClock::Instance(), SilentPrompt::Instance());
    const bool s3f8 =
        row.family == kFamilyS3F828B || row.family == kFamilyS3F84ZB;
    if (s3f8) {
      EXPECT_NE(dynamic_cast<CProgramerSAM*>(p.get()), nullptr);
      EXPECT_STREQ(family.name, "s3f8");
      EXPECT_FALSE(family.versioned);
      EXPECT_FALSE(family.readsBack);
    } else {
      EXPECT_NE(dynamic_cast<CProgramerPIC*>(p.get()), nullptr);
      EXPECT_STREQ(family.name, "pic");
      EXPECT_TRUE(family.versioned);
      EXPECT_TRUE(family.readsBack);
    }
  }
}

TEST(FamiliesTest, InfoFamilyNamesChooseTheFileFamilyCode) {
  struct Case {
    const char* option;
    int code;  // -1: no such family
  };
  for (const Case& c :
       {Case{"pic", kFamilyDsPic33F}, Case{"s3f8", kFamilyS3F828B},
        Case{"sam", kFamilyS3F828B}, Case{"none", -1}, Case{"PIC", -1},
        Case{"S3F8", -1}, Case{"", -1}}) {
    SCOPED_TRACE(c.option);
    const TargetFamily* f = FamilyByOption(c.option);
    if (c.code < 0) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->fileFamilyCode, c.code);
      EXPECT_NE(f->make, nullptr);
    }
  }
}

// What the command line lists and takes for `--family`: each family's
// value (the help's list), then the older names still taken.
TEST(FamiliesTest, FamilyValuesComeFromTheRegistry) {
  EXPECT_EQ(FamilyOptionList("|"), "pic|s3f8");
  EXPECT_EQ(FamilyOptionValues(),
            (std::vector<std::string>{"pic", "s3f8", "sam"}));
  for (const std::string& value : FamilyOptionValues()) {
    SCOPED_TRACE(value);
    EXPECT_NE(FamilyByOption(value), nullptr);
  }
  EXPECT_EQ(FamilyByOption("sam"), FamilyByOption("s3f8"));
  EXPECT_STREQ(FamilyByOption("sam")->option, "s3f8");
}

// Before the device is known the handshake speaks through a programmer
// that every bootloader answers: the PIC one.
TEST(FamiliesTest, TheDefaultFamilyHasAProgrammer) {
  ASSERT_NE(DefaultFamily().make, nullptr);
  EXPECT_STREQ(DefaultFamily().name, "pic");
}

}  // namespace
