// `quorvel-flash program` over a pseudo-terminal against the virtual target
// program playing a line that adds, delays and splits bytes, and at slow
// rates: what reaches the unit's row 0, how often each row goes out, and
// what the job says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "temp_dir.h"
#include "vtarget_process.h"

namespace {

class LineFaults : public ::testing::Test {
 protected:
  ~LineFaults() override { target_.Stop(); }

  // Runs the program against a fresh target started with `target`; the
  // target is stopped afterwards (so its dump and summary are written).
  int Download(std::vector<std::string> target, std::vector<std::string> args) {
    target.insert(target.end(), {"--reset-delay", "300", "--dump", Dump(),
                                 "--trace", Trace()});
    const std::string pty = target_.Start(dir_.Path(), target);
    EXPECT_FALSE(pty.empty());
    args.insert(args.begin(), {QV_FLASH_EXE, "program"});
    args.insert(args.end(),
                {"--log", dir_.Path() + "/ProcssLog.log", "--port", "COM4"});
    const int exit = WaitExit(SpawnProcess(args, {"QUORVEL_COM4=" + pty},
                                           "/dev/null", Out(), Err()));
    target_.Stop();
    return exit;
  }

  std::string Out() const { return dir_.Path() + "/out"; }
  std::string Err() const { return dir_.Path() + "/err"; }
  std::string Dump() const { return dir_.Path() + "/dump.hex"; }
  std::string Trace() const { return dir_.Path() + "/wire.trace"; }

  // The first two instructions of program memory as the dump holds them
  // (d0 d1 d2 of each, as hex text "000204 000000"); an erased unit's
  // instructions are not in the dump and read "ffffff".
  std::string ResetVector() const {
    const std::string dump = ReadFile(Dump());
    // The record at address 0 (the dump starts in segment 0).
    static const std::regex record(R"(:10000000([0-9A-F]{16}))");
    std::smatch m;
    if (!std::regex_search(dump, m, record)) return "ffffff ffffff";
    std::string bytes = m[1].str();
    for (char& ch : bytes) ch = static_cast<char>(std::tolower(ch));
    return bytes.substr(0, 6) + " " + bytes.substr(8, 6);
  }

  // Row requests the target received (0x03 / 0x05), as traced: a batch
  // that starts with the command and holds the header alone or the whole
  // request (the pseudo-terminal may hand both sends over as one).
  int RowRequests(bool sam) const {
    const std::string trace = ReadFile(Trace());
    const std::regex batch(R"(host->target (\d+): 0[35] )");
    const std::vector<int> sizes =
        sam ? std::vector<int>{3, 131} : std::vector<int>{4, 36, 1540};
    int n = 0;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), batch);
         it != std::sregex_iterator(); ++it) {
      const int count = std::stoi((*it)[1].str());
      n += std::find(sizes.begin(), sizes.end(), count) != sizes.end();
    }
    return n;
  }

  TempDir dir_;
  VtargetProcess target_;
};

struct Fault {
  const char* name;
  std::vector<std::string> target;
  int exit;                   // the program's exit status
  const char* lastError;      // the last "[Error]" line, or nullptr
};

// A stray byte after each kind of request (once: the try is repeated; on
// every try: the request fails), a late, split reply for each, and a unit
// without a reset vector. Whatever the line does, row 0 receives the
// target's own reset vector (GOTO 0x200, "000204 000000") or is not
// written at all.
TEST_F(LineFaults, NothingButTheTargetsResetVectorReachesRowZero) {
  const std::vector<Fault> faults = {
      {"stray byte before the ID reply", {"--stray-byte", "09"}, 0, nullptr},
      {"stray byte before every ID reply", {"--stray-byte", "09:5"}, 1,
       "[Error] : Found not target device ID!!\n"},
      {"stray byte before the version reply", {"--stray-byte", "10"}, 0,
       nullptr},
      {"stray byte before the addresses reply", {"--stray-byte", "11"}, 0,
       nullptr},
      {"stray byte before the read reply", {"--stray-byte", "02"}, 0, nullptr},
      {"stray byte before every read reply", {"--stray-byte", "02:5"}, 1,
       "[Error] : Flash Reading TimeOut!!\n"},
      {"late, split ID reply", {"--late-reply", "09:150"}, 1,
       "[Error] : Found not target device ID!!\n"},
      {"late, split read reply", {"--late-reply", "02:400"}, -1, nullptr},
      {"late, split version reply", {"--late-reply", "10:150"}, -1, nullptr},
      {"late, split addresses reply", {"--late-reply", "11:150"}, -1, nullptr},
      {"erased reset vector", {"--erased-reset-vector"}, 1,
       "[Error] : The reset vector read from the target is not a GOTO "
       "instruction!!\n"},
  };
  const std::string file = QV_SOURCE_DIR "/examples/sample-pic.bin";
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    const int exit = Download(f.target, {file, "--yes"});
    const std::string out = ReadFile(Out());
    if (f.exit >= 0) {
      EXPECT_EQ(exit, f.exit) << out << ReadFile(Err());
    }
    if (f.lastError != nullptr) {
      EXPECT_EQ(out.rfind("[Error]"), out.rfind(f.lastError)) << out;
      EXPECT_NE(out.find(f.lastError), std::string::npos) << out;
    }
    if (exit == 0) {
      EXPECT_NE(out.find("[Message] : Successfully Done !!\n"),
                std::string::npos);
    }
    const bool erased = f.target[0] == std::string("--erased-reset-vector");
    EXPECT_EQ(ResetVector(), erased ? "ffffff ffffff" : "000204 000000")
        << out;
    if (erased) {
      EXPECT_EQ(RowRequests(false), 0) << "a row was written";
    }
  }
}

// With a target that takes the wire's time, each row goes out once and is
// acknowledged once at 9600 and at 1200 baud (small images: a PIC program
// row takes 1.6 s at 9600, an S3F8 row 1.1 s at 1200), and a doubled
// acknowledgement is dropped as stale.
TEST_F(LineFaults, EachRowIsAcknowledgedOnceAtSlowRates) {
  // The rows are counted as the target received them, one write a row;
  // the Windows program writes a row in pieces of a bounded wire time.
  SKIP_WHEN_FLASH_LAUNCHED("counts a row's single write at slow rates");
  struct Case {
    const char* name;
    std::vector<std::string> target;
    const char* file;
    const char* baud;
    bool sam;
    const char* rows;  // the summary's rows line
    const char* nacks;
  };
  const std::vector<Case> cases = {
      {"PIC at 9600", {"--baud-emulation"}, "sample-pic.bin", "9600", false,
       "rows written: program 5,", "NACKs given 0"},
      {"S3F8 at 1200", {"--baud-emulation", "--device", "S3F828B"},
       "sample-sam.bin", "1200", true, nullptr, "NACKs given 0"},
      // The 2nd row's acknowledgement comes once more 30 ms later, while
      // the next row crosses; the target refuses that row once.
      {"PIC at 9600 with a stale acknowledgement",
       {"--baud-emulation", "--stale-ack-row", "2"}, "sample-pic.bin", "9600",
       false, "rows written: program 5,",
       "NACKs given 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int exit =
        Download(c.target, {std::string(QV_SOURCE_DIR "/examples/") + c.file,
                            "--yes", "--baud", c.baud});
    const std::string summary = target_.Summary();
    EXPECT_EQ(exit, 0) << ReadFile(Out()) << ReadFile(Err());
    if (c.rows != nullptr) {
      EXPECT_NE(summary.find(c.rows), std::string::npos) << summary;
    }
    EXPECT_NE(summary.find(c.nacks), std::string::npos) << summary;
    EXPECT_NE(summary.find("restarts 1\n"), std::string::npos) << summary;
    // Row requests: each acknowledged row once, and the refused one again.
    static const std::regex written(R"(program (\d+), EEPROM (\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(summary, m, written)) << summary;
    const int rows = std::stoi(m[1].str()) + std::stoi(m[2].str());
    const int refused = summary.find("NACKs given 1") != std::string::npos;
    EXPECT_EQ(RowRequests(c.sam), rows + refused);
  }
}

}  // namespace
