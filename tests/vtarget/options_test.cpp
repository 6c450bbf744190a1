// The virtual target's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

bool Parse(std::vector<std::string> args, vtarget::Options& o,
           std::string& error) {
  args.insert(args.begin(), "quorvel-vtarget");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return vtarget::ParseOptions(static_cast<int>(argv.size()), argv.data(), o,
                               error);
}

TEST(VtargetOptions, DefaultsPlayAdsPic33WithTheDocumentedIdentity) {
  vtarget::Options o;
  std::string error;
  ASSERT_TRUE(Parse({}, o, error)) << error;
  EXPECT_STREQ("dsPIC33FJ256GP710", o.device.name);
  EXPECT_EQ(0x00FF, o.device.deviceId);
  EXPECT_EQ(1000u, o.resetDelayMs);
  EXPECT_TRUE(o.answerAddresses);
  EXPECT_EQ(0xC00u, o.productCodeAddress);
}

TEST(VtargetOptions, ParsesTargetRecordAndFaultOptions) {
  vtarget::Options o;
  std::string error;
  ASSERT_TRUE(Parse({"--device", "S3F84ZB", "--product=13600", "--app-version",
                     "2400", "--boot-version", "0x9C4", "--version-flag", "0",
                     "--addresses", "0x1000,0x1002,0xBFE", "--reset-delay",
                     "250", "--echo", "--baud-emulation", "--write-time", "3",
                     "--nack-row", "5:2", "--drop-ack", "0.25",
                     "--garbage-before-ack", "1", "--split-replies", "15",
                     "--noise-before-announce", "2", "--unknown-id",
                     "--no-version", "--short-read", "100",
                     "--hang-up-after-rows", "7", "--corrupt-row", "4",
                     "--stale-ack-row", "6", "--seed", "42", "--link",
                     "/tmp/ttyV0", "--dump", "d.hex", "--trace", "t.txt",
                     "--exit-after-restarts", "2"},
                    o, error))
      << error;
  EXPECT_STREQ("S3F84ZB", o.device.name);
  EXPECT_EQ(1, o.device.deviceId);
  EXPECT_EQ(2, o.device.processId);
  EXPECT_EQ(13600, o.productCode);
  EXPECT_EQ(2500, o.bootVersion);
  EXPECT_EQ(0, o.versionFlag);
  EXPECT_EQ(0x1002u, o.appVersionAddress);
  EXPECT_EQ(250u, o.resetDelayMs);
  EXPECT_TRUE(o.echo && o.baudEmulation);
  EXPECT_EQ(3u, o.flashWriteMs);
  EXPECT_EQ(5, o.faults.nackRow);
  EXPECT_EQ(2, o.faults.nackTimes);
  EXPECT_DOUBLE_EQ(0.25, o.faults.dropAck);
  EXPECT_EQ(15u, o.faults.splitReplyMs);
  EXPECT_EQ(2, o.faults.noiseBeforeAnnounce);
  EXPECT_TRUE(o.faults.unknownId && o.faults.noVersionReply);
  EXPECT_EQ(100, o.faults.shortRead);
  EXPECT_EQ(7, o.faults.hangUpAfterRows);
  EXPECT_EQ(4, o.faults.corruptRow);
  EXPECT_EQ(6, o.faults.staleAckRow);
  EXPECT_EQ(42u, o.faults.seed);
  EXPECT_EQ("/tmp/ttyV0", o.linkPath);
  EXPECT_EQ(2, o.exitAfterRestarts);
}

TEST(VtargetOptions, RejectsBadInput) {
  const std::vector<std::vector<std::string>> bad = {
      {"--device", "PIC99"},      {"--product", "70000"},
      {"--version-flag", "2"},    {"--reset-delay", "-5"},
      {"--drop-ack", "1.5"},      {"--nack-row", "0"},
      {"--nack-row", "3:x"},      {"--addresses", "1,2"},
      {"--addresses", "1,2,3,4"}, {"--short-read", "1536"},
      {"--echo=1"},               {"--product"},
      {"--frobnicate"},           {"--corrupt-row", "0"},
      {"--stale-ack-row", "x"},
  };
  for (const auto& args : bad) {
    vtarget::Options o;
    std::string error;
    EXPECT_FALSE(Parse(args, o, error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

TEST(VtargetOptions, SelectDeviceKeepsOptionsOnAnUnknownName) {
  vtarget::Options o;
  EXPECT_FALSE(vtarget::SelectDevice(o, "dsPIC99"));
  EXPECT_STREQ("dsPIC33FJ256GP710", o.device.name);
  EXPECT_TRUE(vtarget::SelectDevice(o, "dsPIC30F2010"));
  EXPECT_EQ(kFamilyDsPic30F, o.device.family);
}

}  // namespace
