// The virtual target's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "version.h"

namespace {

// Builds argv the way main receives it: a copy of args gets the program name in front, and each
// argv entry points into that copy's string buffers, which stay alive until ParseOptions returns.
// The array has no trailing null pointer; the count is passed instead.
bool Parse(std::vector<std::string> args, vtarget::Options& o,
           std::string& error) {
  args.insert(args.begin(), "quorvel-vtarget");
  std::vector<char*> argv;
  // data() on a non-const string gives the writable char* that the char** parameter needs.
  for (auto& a : args) argv.push_back(a.data());
  return vtarget::ParseOptions(static_cast<int>(argv.size()), argv.data(), o,
                               error);
}

// With no arguments every field keeps its default.
TEST(VtargetOptions, DefaultsPlayAdsPic33WithTheDocumentedIdentity) {
  vtarget::Options o;
  std::string error;
  ASSERT_TRUE(Parse({}, o, error)) << error;
  // The default device is dsPIC33FJ256GP710, whose table entry gives the device id 0x00FF checked
  // below.
  EXPECT_STREQ("dsPIC33FJ256GP710", o.device.name);
  EXPECT_EQ(0x00FF, o.device.deviceId);
  EXPECT_EQ(1000u, o.resetDelayMs);
  EXPECT_TRUE(o.answerAddresses);
  // 0xC00 is the first of the default addresses 0xC00,0xC02,0xBFE that the usage text states.
  EXPECT_EQ(0xC00u, o.productCodeAddress);
}

// One run passes every value option, mixing the "--name value" and "--name=value" forms. The
// checks below then cover the fields these options fill.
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
                     "--stale-ack-row", "6", "--stray-byte", "0x02:3",
                     "--late-reply", "10:150", "--erased-reset-vector",
                     "--seed", "42", "--link",
                     "/tmp/ttyV0", "--dump", "d.hex", "--trace", "t.txt",
                     "--exit-after-restarts", "2", "--detach"},
                    o, error))
      << error;
  EXPECT_STREQ("S3F84ZB", o.device.name);
  // Choosing S3F84ZB replaces the whole device entry, so its device id and process id come from
  // that entry.
  EXPECT_EQ(1, o.device.deviceId);
  EXPECT_EQ(2, o.device.processId);
  EXPECT_EQ(13600, o.productCode);
  // A 0x prefix means hexadecimal: 0x9C4 = 9*256 + 12*16 + 4 = 2500.
  EXPECT_EQ(2500, o.bootVersion);
  EXPECT_EQ(0, o.versionFlag);
  // --addresses is P,A,X, so the second value, 0x1002, becomes the application version address.
  EXPECT_EQ(0x1002u, o.appVersionAddress);
  EXPECT_EQ(250u, o.resetDelayMs);
  EXPECT_TRUE(o.echo && o.baudEmulation);
  EXPECT_EQ(3u, o.flashWriteMs);
  // "5:2" splits at the colon into the row (5) and the number of times it is refused (2).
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
  // "--stray-byte 0x02:3" gives request 0x02, sent 3 times.
  EXPECT_EQ(0x02, o.faults.strayRequest);
  EXPECT_EQ(3, o.faults.strayTimes);
  // The REQ part of --late-reply is hexadecimal even without a prefix: "10:150" gives request 0x10
  // and a delay of 150 ms.
  EXPECT_EQ(0x10, o.faults.lateRequest);
  EXPECT_EQ(150u, o.faults.lateReplyMs);
  EXPECT_TRUE(o.faults.erasedResetVector);
  EXPECT_EQ(42u, o.faults.seed);
  EXPECT_EQ("/tmp/ttyV0", o.linkPath);
  EXPECT_EQ(2, o.exitAfterRestarts);
  EXPECT_TRUE(o.detach);
}

// Every usage error is refused with one line naming the option and what is
// wrong with it (the program adds its name and "; see --help").
TEST(VtargetOptions, RejectsBadInputWithOneLineNamingTheProblem) {
  // Each case pairs the arguments with the exact error line that ParseOptions must report.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The table covers range limits, number syntax, compound values, flags given a value, a value
  // that is missing, an unknown option and a stray argument. For example, 0x1000000 is refused
  // because it is one past the 24-bit limit 0xFFFFFF.
  const std::vector<Case> cases = {
      {{"--device", "PIC99"}, "--device: unknown device PIC99"},
      {{"--product", "70000"},
       "--product: value 70000 not in range [0 - 65535]"},
      {{"--boot-version=0x10000"},
       "--boot-version: value 0x10000 not in range [0 - 65535]"},
      {{"--app-version", "+5"}, "--app-version: value +5 is not a whole number"},
      {{"--version-flag", "2"}, "--version-flag: value 2 not in range [0 - 1]"},
      {{"--reset-delay", "-5"},
       "--reset-delay: value -5 not in range [0 - 3600000]"},
      {{"--echo-turnaround", "1.5"},
       "--echo-turnaround: value 1.5 is not a whole number"},
      {{"--drop-ack", "1.5"}, "--drop-ack: value 1.5 not in range [0 - 1]"},
      {{"--garbage-before-ack", "nan"},
       "--garbage-before-ack: value nan not in range [0 - 1]"},
      {{"--drop-ack", "x"}, "--drop-ack: value x is not a number"},
      {{"--nack-row", "0"},
       "--nack-row: value 0 is not N[:K] with N and K from 1"},
      {{"--nack-row", "3:x"},
       "--nack-row: value 3:x is not N[:K] with N and K from 1"},
      // A row refused no times is no fault.
      {{"--nack-row", "3:0"},
       "--nack-row: value 3:0 is not N[:K] with N and K from 1"},
      {{"--addresses", "1,2"},
       "--addresses: value 1,2 is not three addresses P,A,X within 0xFFFFFF"},
      {{"--addresses", "1,2,3,4"},
       "--addresses: value 1,2,3,4 is not three addresses P,A,X within "
       "0xFFFFFF"},
      // Unit addresses have 24 bits.
      {{"--addresses", "0x1000000,0xC02,0xBFE"},
       "--addresses: value 0x1000000,0xC02,0xBFE is not three addresses "
       "P,A,X within 0xFFFFFF"},
      {{"--addresses", "0xC00,0xC02,0xFFFFFFFF"},
       "--addresses: value 0xC00,0xC02,0xFFFFFFFF is not three addresses "
       "P,A,X within 0xFFFFFF"},
      {{"--short-read", "1536"},
       "--short-read: value 1536 not in range [0 - 1535]"},
      {{"--corrupt-row", "0"},
       "--corrupt-row: value 0 not in range [1 - 2147483647]"},
      {{"--stale-ack-row", "x"},
       "--stale-ack-row: value x is not a whole number"},
      {{"--stray-byte", "03"},
       "--stray-byte: value 03 is not REQ[:N] with REQ 0x09, 0x10, 0x11 or "
       "0x02 and N from 1"},
      {{"--stray-byte", "09:0"},
       "--stray-byte: value 09:0 is not REQ[:N] with REQ 0x09, 0x10, 0x11 or "
       "0x02 and N from 1"},
      {{"--late-reply", "10"},
       "--late-reply: value 10 is not REQ:MS with REQ 0x09, 0x10, 0x11 or "
       "0x02 and MS in [1 - 60000]"},
      {{"--late-reply", "02:60001"},
       "--late-reply: value 02:60001 is not REQ:MS with REQ 0x09, 0x10, 0x11 "
       "or 0x02 and MS in [1 - 60000]"},
      {{"--seed", "0x100000000"},
       "--seed: value 0x100000000 not in range [0 - 4294967295]"},
      {{"--echo=1"}, "--echo: takes no value"},
      {{"--no-addresses=true"}, "--no-addresses: takes no value"},
      {{"--product"}, "--product: 1 required N missing"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--echo", "extra"}, "unexpected argument extra"},
  };
  for (const auto& c : cases) {
    // A fresh Options object for each case, so a field set by an earlier case cannot hide a
    // failure.
    vtarget::Options o;
    std::string error;
    EXPECT_FALSE(Parse(c.args, o, error)) << c.args[0];
    EXPECT_EQ(c.error, error) << c.args[0];
    // A refused command line must not also request help or version, or the caller could print that
    // text instead of the error.
    EXPECT_FALSE(o.help || o.version) << c.args[0];
  }
}

// The wire is emulated unless --instant asks for answers at once; of the
// two, the last given wins.
TEST(VtargetOptions, TheWireIsEmulatedUnlessInstantIsAsked) {
  // Each case gives the arguments and whether baudEmulation is on after parsing.
  struct Case {
    std::vector<std::string> args;
    bool emulated;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"--instant"}, false},
      {{"--instant", "--baud-emulation"}, true},
      {{"--baud-emulation", "--instant"}, false},
  };
  for (const Case& c : cases) {
    vtarget::Options o;
    std::string error;
    ASSERT_TRUE(Parse(c.args, o, error)) << error;
    // Cases are tagged by argument count only, which does not tell the last two cases apart.
    EXPECT_EQ(o.baudEmulation, c.emulated) << c.args.size();
  }
}

// Value options keep the last value given, a repeated flag does no harm, and --addresses and
// --no-addresses act in the order they appear.
TEST(VtargetOptions, RepeatedOptionsTakeTheLastAndAddressesFollowTheOrder) {
  vtarget::Options o;
  std::string error;
  ASSERT_TRUE(Parse({"--product", "1", "--product", "0x10", "--echo", "--echo",
                     "--no-addresses", "--addresses", "1,2,3"},
                    o, error))
      << error;
  // The second --product wins: 0x10 = 16 replaces 1.
  EXPECT_EQ(16, o.productCode);
  EXPECT_TRUE(o.echo);
  // --addresses comes after --no-addresses, so address replies are on again.
  EXPECT_TRUE(o.answerAddresses);
  // auxAddress is X, the third of P,A,X.
  EXPECT_EQ(3u, o.auxAddress);

  vtarget::Options later;
  ASSERT_TRUE(Parse({"--addresses", "1,2,3", "--no-addresses"}, later, error))
      << error;
  EXPECT_FALSE(later.answerAddresses);
  // --no-addresses turns the replies off but keeps the addresses parsed before it.
  EXPECT_EQ(1u, later.productCodeAddress);
}

// When only N is given, K defaults to 1. Numbers follow C prefixes, so a leading 0 means octal and
// "010" is 8 ms.
TEST(VtargetOptions, NackRowTimesDefaultToOneAndOctalIsAccepted) {
  vtarget::Options o;
  std::string error;
  ASSERT_TRUE(Parse({"--nack-row", "3", "--reset-delay", "010"}, o, error))
      << error;
  EXPECT_EQ(3, o.faults.nackRow);
  EXPECT_EQ(1, o.faults.nackTimes);
  EXPECT_EQ(8u, o.resetDelayMs);

  // The highest addresses are taken.
  ASSERT_TRUE(Parse({"--addresses", "0xFFFFFF,0,0xFFFFFF"}, o, error)) << error;
  // The same Options object is parsed again. 0xFFFFFF is the largest value accepted, and a zero A
  // address is allowed.
  EXPECT_EQ(0xFFFFFFu, o.productCodeAddress);
}

TEST(VtargetOptions, HelpAndVersionAreRequestsWithTheirTexts) {
  // Both the long and the short spelling set help.
  for (const char* arg : {"--help", "-h"}) {
    vtarget::Options o;
    std::string error;
    ASSERT_TRUE(Parse({arg}, o, error)) << error;
    EXPECT_TRUE(o.help) << arg;
  }
  vtarget::Options o;
  std::string error;
  ASSERT_TRUE(Parse({"--version"}, o, error)) << error;
  EXPECT_TRUE(o.version);
  // --version sets only version, not help.
  EXPECT_FALSE(o.help);
  EXPECT_EQ(std::string("quorvel-vtarget ") + kQuorvelVersion,
            vtarget::VersionText());

  const std::string usage = vtarget::UsageText();
  // Each option must appear in the usage text with its placeholder. "--echo " keeps its trailing
  // space so that a match inside "--echo-turnaround" does not count.
  for (const char* name :
       {"--device NAME", "--product N", "--app-version N", "--boot-version N",
        "--version-flag 0|1", "--addresses P,A,X", "--no-addresses",
        "--reset-delay MS", "--no-reset", "--echo ", "--echo-turnaround MS",
        "--baud-emulation", "--write-time MS", "--nack-row N[:K]",
        "--drop-ack P", "--garbage-before-ack P", "--split-replies MS",
        "--noise-before-announce N", "--unknown-id", "--no-version",
        "--short-read N", "--hang-up-after-rows N", "--corrupt-row N",
        "--stale-ack-row N", "--seed N", "--link PATH", "--dump FILE",
        "--trace FILE", "--exit-after-restarts N", "--detach", "-h,--help", "--version"})
    EXPECT_NE(std::string::npos, usage.find(name)) << name;
  EXPECT_NE(std::string::npos, usage.find("(default 0xC00,0xC02,0xBFE)"));
}

// SelectDevice returns false for an unknown name and leaves the current device as it was. A known
// name replaces the device entry, family included.
TEST(VtargetOptions, SelectDeviceKeepsOptionsOnAnUnknownName) {
  vtarget::Options o;
  EXPECT_FALSE(vtarget::SelectDevice(o, "dsPIC99"));
  EXPECT_STREQ("dsPIC33FJ256GP710", o.device.name);
  EXPECT_TRUE(vtarget::SelectDevice(o, "dsPIC30F2010"));
  EXPECT_EQ(kFamilyDsPic30F, o.device.family);
}

}  // namespace
