// The whole download job against the in-process virtual target on a fake
// clock: texts, log records, outcome and the target's memory.
#include "download/bootloader_update.h"
#include "download/download_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "download/firmware_file.h"
#include "download/hex_check.h"
#include "download/unit_trace.h"
#include "fakes.h"
#include "hex_text.h"
#include "sample_images.h"
#include "inprocess_channel.h"
#include "options.h"
#include "target.h"
#include "temp_dir.h"

namespace {

// ---- firmware files -------------------------------------------------------


// The filler instruction of the test image at unit address a.
std::array<uint8_t, 3> Filler(unsigned a) {
  return {static_cast<uint8_t>(a * 7 + 1), static_cast<uint8_t>(a >> 3),
          static_cast<uint8_t>(a & 0x7F)};
}

// The PIC test image: the product code and the application version (upper
// byte 0 when the version flag is 1), `fillers` instructions from 0xC04,
// one EEPROM word and configuration register 0.
std::string PicHex(uint16_t product, uint16_t appVersion, bool flag = true,
                   unsigned fillers = 700) {
  return PicAppHex({.product = product,
                    .appVersion = appVersion,
                    .versionUpper = static_cast<uint8_t>(flag ? 0 : 1),
                    .fillers = fillers,
                    .filler = Filler,
                    .eepromAndConfig = true});
}

std::string SamHex() { return SamAppHex(); }

// ---- the rig --------------------------------------------------------------

// Passes everything on to the in-process channel and notes the calls that
// shape a pass (not the polls), each with the fake clock's time.
// The port number of every job of the rig.
constexpr int kJobPort = 4;

class LoggingChannel final : public CCommChannel {
 public:
  // `port`: the port number the channel was made for.
  LoggingChannel(std::unique_ptr<CCommChannel> inner, Clock& clock,
                 std::vector<std::string>& log, int port)
      : inner_(std::move(inner)), clock_(clock), log_(log), port_(port) {}
  ~LoggingChannel() override { Note("destroy"); }
  int Open(int baud, int signalType) override {
    Note("open " + std::to_string(port_) + " " + std::to_string(baud) + " " +
         std::to_string(signalType));
    return inner_->Open(baud, signalType);
  }
  void Close() override {
    Note("close");
    inner_->Close();
  }
  bool FlushTx() override {
    Note("flushtx");
    return inner_->FlushTx();
  }
  bool FlushRx() override {
    Note("flushrx");
    return inner_->FlushRx();
  }
  int Send(const uint8_t* data, int count) override {
    std::string bytes;
    char hex[3];
    for (int i = 0; i < count; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", data[i]);
      bytes += hex;
    }
    Note("send " + bytes);
    return inner_->Send(data, count);
  }
  int Receive(uint8_t* buffer, int size) override {
    return inner_->Receive(buffer, size);
  }
  int BytesAvailable() override { return inner_->BytesAvailable(); }

 private:
  void Note(const std::string& what) {
    log_.push_back(what + " @" + std::to_string(clock_.NowMs()));
  }
  std::unique_ptr<CCommChannel> inner_;
  Clock& clock_;
  std::vector<std::string>& log_;
  const int port_;
};

// Records like RecordingSink and sets the stop request when a given status
// line passes.
class StoppingSink final : public StatusSink {
 public:
  void StatusLine(const std::string& t) override {
    rec.StatusLine(t);
    if (!stopAt.empty() && t == stopAt && stopSeen++ == stopAtCount) {
      stop->store(stopLevel);
    }
  }
  void Progress(int p, const std::string& l) override {
    rec.Progress(p, l);
    if (onProgress) onProgress(l);
    // "Flash Programing..." follows a row write: a stop between rows.
    if (stopAtProgress >= 0 && l == "Flash Programing..." &&
        progressSeen++ == stopAtProgress) {
      stop->store(stopLevel);
    }
  }
  void LogLine(const std::string& t) override { rec.LogLine(t); }
  void DisplayOnly(const std::string& t) override { rec.DisplayOnly(t); }
  RecordingSink rec;
  std::string stopAt;
  int stopAtCount = 0;  // stop at the (n+1)-th occurrence
  int stopSeen = 0;
  std::atomic<int>* stop = nullptr;
  int stopLevel = kStopRequested;
  int stopAtProgress = -1;  // stop at the (n+1)-th row progress report
  int progressSeen = 0;
  // When set, called with the label of every progress report.
  std::function<void(const std::string&)> onProgress;
};

// Raises the stop request when a send starts with `prefix`.
class StopOnSend final : public CCommChannel {
 public:
  StopOnSend(std::unique_ptr<CCommChannel> inner,
             std::function<void(const uint8_t*, int)> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  int Open(int b, int s) override { return inner_->Open(b, s); }
  void Close() override { inner_->Close(); }
  bool FlushTx() override { return inner_->FlushTx(); }
  bool FlushRx() override { return inner_->FlushRx(); }
  int Send(const uint8_t* data, int count) override {
    const int n = inner_->Send(data, count);
    hook_(data, count);
    return n;
  }
  int Receive(uint8_t* b, int n) override { return inner_->Receive(b, n); }
  int BytesAvailable() override { return inner_->BytesAvailable(); }

 private:
  std::unique_ptr<CCommChannel> inner_;
  std::function<void(const uint8_t*, int)> hook_;
};

class JobTest : public ::testing::Test {
 protected:
  JobTest() {
    options.productCode = 13500;
    options.appVersion = 2400;
    options.bootVersion = 2500;
    options.resetDelayMs = 300;
    sink.stop = &stop;
  }

  DownloadOutcome Run(const std::string& firmwarePath) {
    target = std::make_unique<vtarget::Target>(options);
    JobEnvironment env;
    env.sink = &sink;
    env.prompt = &prompt;
    env.clock = &clock;
    env.makeChannel = [this]() -> std::unique_ptr<CCommChannel> {
      std::unique_ptr<CCommChannel> inner =
          std::make_unique<vtarget::InProcessChannel>(*target, clock);
      if (sendHook) inner = std::make_unique<StopOnSend>(std::move(inner), sendHook);
      if (channelLog == nullptr) return inner;
      return std::make_unique<LoggingChannel>(std::move(inner), clock,
                                              *channelLog, kJobPort);
    };
    env.stopRequest = &stop;
    env.events = &events;
    auto job = std::make_unique<DownloadJob>();
    job->portNumber = kJobPort;
    job->baudRate = baudRate;
    job->signalType = 0;
    job->firmwarePath = firmwarePath;
    job->testBootloadersAllowed = testBootloadersAllowed;
    DownloadOutcome outcome = DownloadOutcome::Programmed;
    EXPECT_EQ(DownloadWorker(std::move(job), env, &outcome, &note), 0);
    // Every path closes the channel.
    EXPECT_FALSE(target->HostIsOpen());
    // The last bytes sent (the restart byte) cross the wire after that.
    std::vector<uint8_t> late;
    target->Collect(clock.NowMs() + 100, late);
    return outcome;
  }

  std::vector<std::string> Status() const { return sink.rec.Texts('S'); }
  // The job's log-only records, without those that trace the unit to the
  // file (TraceRecords), which are checked on their own.
  std::vector<std::string> Logs() const {
    std::vector<std::string> logs = sink.rec.Texts('L');
    std::erase_if(logs, IsTraceRecord);
    return logs;
  }
  std::vector<std::string> TraceRecords() const {
    std::vector<std::string> logs = sink.rec.Texts('L');
    std::erase_if(logs, [](const std::string& t) { return !IsTraceRecord(t); });
    return logs;
  }
  static bool IsTraceRecord(const std::string& text) {
    for (const char* start :
         {"Firmware File SHA-256 : ", "Target Identity : ", "Unit Trace : "})
      if (text.rfind(start, 0) == 0) return true;
    return false;
  }
  int CountStatus(const std::string& line) const {
    const auto s = Status();
    return static_cast<int>(std::count(s.begin(), s.end(), line));
  }
  std::vector<std::string> Captions() const {
    std::vector<std::string> c;
    for (const auto& b : prompt.boxes) c.push_back(b.caption);
    return c;
  }
  std::array<uint8_t, 3> At(uint32_t unit) const {
    return target->ProgramInstruction(unit);
  }

  // The job's events, each with the status line last posted before it.
  struct Events final : JobEvents {
    explicit Events(const StoppingSink& s) : sink(s) {}
    void JobEventHappened(const JobEvent& e) override {
      const std::vector<std::string> lines = sink.rec.Texts('S');
      seen.push_back({e.kind, e.text, lines.empty() ? "" : lines.back()});
    }
    struct Seen {
      JobEvent::Kind kind;
      std::string text, after;
    };
    const StoppingSink& sink;
    std::vector<Seen> seen;
  };

  TempDir dir;
  FakeClock clock;
  StoppingSink sink;
  Events events{sink};
  ScriptedPrompt prompt;
  std::atomic<int> stop{0};
  // The consent a front end gives under the tests (the placeholders go into
  // the virtual target only).
  bool testBootloadersAllowed = true;
  vtarget::Options options;
  std::unique_ptr<vtarget::Target> target;
  int baudRate = 115200;
  // When set, every channel the job opens notes its calls here.
  std::vector<std::string>* channelLog = nullptr;
  // When set, called after every send of every channel.
  std::function<void(const uint8_t*, int)> sendHook;
  // The job's closing note on what the target holds.
  std::string note;
};

// `expected` appear in `all` in this order (other items may lie between).
::testing::AssertionResult InOrder(const std::vector<std::string>& all,
                                   const std::vector<std::string>& expected) {
  auto it = all.begin();
  for (const auto& e : expected) {
    it = std::find(it, all.end(), e);
    if (it == all.end()) {
      return ::testing::AssertionFailure() << "missing or out of order: " << e;
    }
    ++it;
  }
  return ::testing::AssertionSuccess();
}

const char kStopLine[] = "[Error] : Download stopped by the operator! \r\n";

// ---- tests ----------------------------------------------------------------

TEST_F(JobTest, PlainPicDownloadProgramsTheTarget) {
  const auto vector0 = std::array<uint8_t, 3>{0x00, 0x02, 0x04};
  ASSERT_EQ(vtarget::Target(options).ProgramInstruction(0), vector0);

  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Programmed);

  EXPECT_TRUE(InOrder(
      Status(),
      {"[Message] : Waiting for Hardware Reset..\r\n",
       "[Message] : Found MicroProcessor (ID:0x00ff, PI:0x03)\r\n",
       "[Message] : Target Version Info (P Code:13500, App Ver:2.4, Boot "
       "Ver:2.5)\r\n",
       "[Message] : File Info Read From Hex File (P Code:13500, APP Version : "
       "2.5, Version Flag : 1)  \r\n",
       "[Message] : Application Firmware Download \r\n",
       "[Message] : Reading HexFile \r\n",
       "[Message] : Reading Target Data..\r\n",
       "[Message] : Start Firmware upgrade...\r\n",
       "[Message] : Successfully Done !!\r\n"}));
  EXPECT_EQ(CountStatus("[Message] : Version Address Read - Fail \r\n"), 0);
  EXPECT_EQ(Logs(),
            (std::vector<std::string>{
                "Target Version Info Read Success  \r\n",
                "Version Check : Target Boot Version : 0x9c4, Registered "
                "Boot Version : 0x9c4  \r\n",
                "Hex File Parse Success \r\n",
                "Flash Read Success. Flash Program Start! \r\n",
                "Flash Program Success! \r\n"}));
  EXPECT_TRUE(prompt.boxes.empty());

  // The reset vector is the target's own; the image landed.
  EXPECT_EQ(At(0), vector0);
  EXPECT_EQ(At(0xC00), (std::array<uint8_t, 3>{0xBC, 0x34, 0x00}));
  EXPECT_EQ(At(0xC02), (std::array<uint8_t, 3>{0xC4, 0x09, 0x00}));
  for (unsigned a : {0xC04u, 0xE00u, 0xC04u + 2 * 699}) {
    EXPECT_EQ(At(a), Filler(a)) << std::hex << a;
  }
  EXPECT_EQ(target->EepromWord(0x7FF000), 0x1234);
  EXPECT_EQ(target->ConfigRegister(0), 0xCDAB);
  EXPECT_EQ(target->GetStats().restarts, 1);
  EXPECT_EQ(target->AppVersion(), 2500);
  EXPECT_EQ(sink.rec.Percents().back(), 100);
}

TEST_F(JobTest, OutdatedBootloaderIsReplacedThenTheFirmwareIsWritten) {
  options.bootVersion = 0x7D0;  // 2.0; the table registers 2.5 for 13500
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Programmed);

  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].caption, "BootLoader");
  EXPECT_EQ(prompt.boxes[0].style, BoxStyle::Information);
  EXPECT_EQ(prompt.boxes[0].text,
            "BootLoader is updated with the latest version. \r\nThe version "
            "of the BootLoader to be updated is 2.5");
  EXPECT_EQ(CountStatus("[Message] : Waiting for Hardware Reset..\r\n"), 2);
  EXPECT_TRUE(InOrder(Status(),
                      {"[Message] : BootLoader Firmware Download \r\n",
                       "[Message] : Successfully Done !!\r\n",
                       "[Message] : Boot Loader Download Complete \r\n",
                       "[Message] : Application Firmware Download Start \r\n",
                       "[Message] : Waiting for Hardware Reset..\r\n",
                       "[Message] : Application Firmware Download \r\n",
                       "[Message] : Successfully Done !!\r\n"}));
  EXPECT_EQ(
      Logs(),
      (std::vector<std::string>{
          "Target Version Info Read Success  \r\n",
          "Version Check : Target Boot Version : 0x7d0, Registered Boot "
          "Version : 0x9c4  \r\n",
          "BootLoader Download. ResourceID : 0x8f  \r\n",
          "Hex File Parse Success \r\n",
          "Flash Read Success. Flash Program Start! \r\n",
          "Flash Program Success! \r\n",
          "Target Version Info Read Success  \r\n",
          "Version Check : Target Boot Version : 0x9c4, Registered Boot "
          "Version : 0x9c4  \r\n",
          "Hex File Parse Success \r\n",
          "Flash Read Success. Flash Program Start! \r\n",
          "Flash Program Success! \r\n"}));
  EXPECT_EQ(target->BootVersion(), 2500);
  EXPECT_EQ(target->GetStats().restarts, 2);
  // The records that trace the unit: the file's digest, the unit as each
  // pass read it, and the closing trace with the versions before and after.
  std::ifstream in(dir.Path() + "/app.bin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  const std::string sha256 = Sha256Hex(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_EQ(sha256.size(), 64u);
  const std::string identity =
      "Target Identity : dsPIC33FJ256GP710 (Device ID 0x00ff, Process ID 3), "
      "P Code:13500, App Ver:2.4, ";
  EXPECT_EQ(TraceRecords(),
            (std::vector<std::string>{
                "Firmware File SHA-256 : " + sha256 + " \r\n",
                identity + "Boot Ver:2.0 \r\n", identity + "Boot Ver:2.5 \r\n",
                "Unit Trace : dsPIC33FJ256GP710 (Device ID 0x00ff), P "
                "Code:13500, Before: App Ver:2.4 Boot Ver:2.0, After: Boot "
                "Ver:2.5 (read) (bootloader written) App Ver:2.5 (written), "
                "File SHA-256 : " +
                    sha256 + ", programmed \r\n"}));
  // The second pass wrote the firmware over the bootloader's marker row.
  EXPECT_EQ(At(0xC00), (std::array<uint8_t, 3>{0xBC, 0x34, 0x00}));
  EXPECT_EQ(At(0xC04), Filler(0xC04));
}

// The channel calls of one pass up to the handshake, from time t.
std::vector<std::string> PassOpening(uint32_t t, int baud) {
  const std::string frame = "send 0c3030304538423030303030303030303243460d";
  auto at = [](const std::string& what, uint32_t ms) {
    return what + " @" + std::to_string(ms);
  };
  return {at("open 4 19200 0", t),  at(frame, t),
          at("flushrx", t + 100),   at("flushtx", t + 100),
          at("close", t + 100),     at("destroy", t + 100),
          at("open 4 9600 0", t + 200), at(frame, t + 200),
          at("flushrx", t + 300),   at("flushtx", t + 300),
          at("close", t + 300),     at("destroy", t + 300),
          at("open 4 " + std::to_string(baud) + " 0", t + 400),
          at("flushrx", t + 400)};
}

TEST_F(JobTest, EveryPassNudgesAtFixedRatesThenOpensTheChosenRate) {
  std::vector<std::string> log;
  channelLog = &log;
  baudRate = 38400;
  options.bootVersion = 2000;  // two passes
  const uint32_t t0 = clock.now;
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Programmed);

  ASSERT_GE(log.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 14),
            PassOpening(t0, 38400));

  // The bootloader pass ends with the restart command, 1000 ms, the channel
  // closed, 2000 ms, and the next pass starts from the preamble again.
  auto restart = std::find_if(log.begin(), log.end(), [](const std::string& e) {
    return e.rfind("send 08 @", 0) == 0;
  });
  ASSERT_NE(restart, log.end());
  const uint32_t t = static_cast<uint32_t>(std::stoul(restart->substr(9)));
  ASSERT_GE(log.end() - restart, 3 + 14);
  EXPECT_EQ(restart[1], "close @" + std::to_string(t + 1000));
  EXPECT_EQ(restart[2], "destroy @" + std::to_string(t + 1000));
  EXPECT_EQ(std::vector<std::string>(restart + 3, restart + 3 + 14),
            PassOpening(t + 3000, 38400));
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& e) {
                            return e.rfind("open ", 0) == 0;
                          }),
            6);
  EXPECT_EQ(log.back(), "destroy @" + std::to_string(clock.now));
}

TEST_F(JobTest, BootloaderIsWrittenEvenForAnotherProductsFile) {
  options.bootVersion = 2000;
  prompt.answers = {false};
  EXPECT_EQ(Run(dir.Bin("other.bin", PicHex(13600, 2500))),
            DownloadOutcome::Failed);
  // The target's row decides the image; the product question comes only in
  // the pass after the update.
  EXPECT_EQ(Captions(), (std::vector<std::string>{"BootLoader", "Product Code"}));
  EXPECT_TRUE(InOrder(
      Status(), {"[Message] : BootLoader Firmware Download \r\n",
                 "[Message] : Boot Loader Download Complete \r\n",
                 "[Message] : Product Code Mismatch. Download Process Stop! "
                 "\r\n"}));
  const auto logs = Logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       std::string("BootLoader Download. ResourceID : 0x8f  \r\n")),
            1);
  EXPECT_EQ(target->BootVersion(), 2500);
  EXPECT_EQ(target->AppVersion(), 2400);
}

TEST_F(JobTest, UnansweredAddressRequestUsesTheDefaultAddresses) {
  // Addresses the target would give point where the file has nothing; as
  // they are not given, the file is read at 0xC00 / 0xC02.
  options.answerAddresses = false;
  options.productCodeAddress = 0x1000;
  options.appVersionAddress = 0x1002;
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Programmed);
  EXPECT_EQ(CountStatus("[Message] : Version Address Read - Fail \r\n"), 1);
  EXPECT_TRUE(prompt.boxes.empty());
  EXPECT_EQ(At(0xC02), (std::array<uint8_t, 3>{0xC4, 0x09, 0x00}));
}

TEST_F(JobTest, FailingTargetReadEndsWithoutALineOfTheJob) {
  options.faults.shortRead = 10;
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Failed);
  // The job's own last line is the closing record: nothing was written.
  const auto logs = Logs();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "Hex File Parse Success \r\n");
  EXPECT_EQ(logs.back(), kTargetWaitingNote);
  EXPECT_EQ(Status().back(), "[Error] : Flash Reading TimeOut!!\r\n");
  EXPECT_TRUE(prompt.boxes.empty());
  EXPECT_EQ(target->GetStats().programRows, 0);
}

TEST_F(JobTest, ProductCodeMismatchAsksTheOperator) {
  struct Case {
    bool yes;
    DownloadOutcome outcome;
    const char* line;
  };
  for (const Case& c :
       {Case{true, DownloadOutcome::Programmed,
             "[Message] : Product Code Mismatch. \r\n"},
        Case{false, DownloadOutcome::Failed,
             "[Message] : Product Code Mismatch. Download Process Stop! "
             "\r\n"}}) {
    SCOPED_TRACE(c.yes ? "Yes" : "No");
    sink.rec.events.clear();
    prompt.boxes.clear();
    prompt.answers = {c.yes};
    // Also an older version: only the product question is asked.
    EXPECT_EQ(Run(dir.Bin("other.bin", PicHex(13600, 2000))), c.outcome);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].caption, "Product Code");
    EXPECT_EQ(prompt.boxes[0].style, BoxStyle::WarningQuestion);
    EXPECT_EQ(prompt.boxes[0].text,
              "Product code error. \r\n \r\nProduct codes that are read are "
              "different from the inside firmware file. \n\rIf wrong firmware "
              "file is downloaded, it could cause severe damage. \r\n \r\n  "
              "Equipment product code : 13500 \r\n  Firmware product code : "
              "13600 \r\n \r\nDo you want to continue?");
    EXPECT_EQ(CountStatus(c.line), 1);
    EXPECT_EQ(target->GetStats().programRows > 0, c.yes);
    EXPECT_EQ(CountStatus("[Message] : Application Firmware Download \r\n"),
              c.yes ? 1 : 0);
  }
}

TEST_F(JobTest, OlderFileVersionIsQuestionedOnlyWhenTheTargetFlagIsSet) {
  struct Case {
    int targetFlag;
    std::deque<bool> answers;
    bool asked;
    DownloadOutcome outcome;
    uint16_t fileVersion = 2300;  // the target runs 2400
  };
  for (const Case& c : {Case{1, {true}, true, DownloadOutcome::Programmed},
                        Case{1, {false}, true, DownloadOutcome::Failed},
                        Case{0, {}, false, DownloadOutcome::Programmed},
                        Case{1, {}, false, DownloadOutcome::Programmed,
                             2400}}) {
    SCOPED_TRACE(::testing::Message() << "flag " << c.targetFlag << " asked "
                                      << c.asked);
    sink.rec.events.clear();
    prompt.boxes.clear();
    prompt.answers = c.answers;
    options.versionFlag = c.targetFlag;
    EXPECT_EQ(Run(dir.Bin("old.bin", PicHex(13500, c.fileVersion))),
              c.outcome);
    ASSERT_EQ(prompt.boxes.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(prompt.boxes[0].caption, "Product Code");
      EXPECT_EQ(prompt.boxes[0].style, BoxStyle::Question);
      EXPECT_EQ(prompt.boxes[0].text,
                "The firmware file to be updated is lower than the product "
                "version \r\n \r\nDo you want to download?");
    }
    EXPECT_EQ(target->AppVersion(),
              c.outcome == DownloadOutcome::Programmed ? c.fileVersion : 2400);
  }
}

TEST_F(JobTest, FileStopsBeforeProgramming) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> lines;
    std::string caption, box;
    bool identified;  // refused after the handshake, not before the wire
  };
  const std::string bigName = dir.Raw("big.bin", std::string(kImageBufferSize + 1, 'x'));
  const std::vector<Case> cases = {
      {"flag 0", dir.Bin("flag0.bin", PicHex(13500, 2500, false)), {},
       "File Version",
       "Wrong firmware file! \r\nPlease download the latest version.", true},
      {"no product code",
       dir.Bin("noise.bin", HexRecord(0, 0, {0, 0x0C, 0x04, 0}) +
                                HexRecord(1, 0, {})),
       {"[Message] : Product Code Read Fail. Download Process Stop! \r\n",
        "[Message] : Check Download File Again \r\n"},
       "Error",
       "Firmware file can't be read. \r\nPlease recheck the downloaded file.",
       true},
      {"missing", dir.Raw("x", "") + ".absent",
       {"[Error] : Bin File Open Fail - Convert\r\n",
        "[Message] : File Loading Fail. Download Process Stop! \r\n"},
       "Error", "File Loading Fail \r\nDownload Process Stop!", false},
      {"empty", dir.Raw("empty.bin", ""),
       {"[Error] : Bin File Read Fail - Convert \r\n",
        "[Message] : File Loading Fail. Download Process Stop! \r\n"},
       "Error", "File Loading Fail \r\nDownload Process Stop!", false},
      {"oversize", bigName,
       {"[Message] : File Loading Fail. Download Process Stop! \r\n"}, "Error",
       "File Loading Fail \r\nDownload Process Stop!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.rec.events.clear();
    prompt.boxes.clear();
    EXPECT_EQ(Run(c.path), DownloadOutcome::Failed);
    EXPECT_TRUE(InOrder(Status(), c.lines));
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].caption, c.caption);
    EXPECT_EQ(prompt.boxes[0].text, c.box);
    EXPECT_EQ(target->GetStats().programRows, 0);
    EXPECT_EQ(CountStatus("[Message] : Reading HexFile \r\n"), 0);
    // A refusal after the handshake sends the target back to its
    // application: it does not wait in its bootloader.
    EXPECT_EQ(Logs(), std::vector<std::string>{});
    EXPECT_EQ(note, "");
    EXPECT_EQ(target->GetStats().restarts, c.identified ? 1 : 0);
    // Refused before the wire: the running equipment was never reset.
    if (!c.identified) {
      EXPECT_EQ(target->GetStats().resets, 0);
    }
  }
}

// A PIC application without EEPROM and configuration data, which the S3F8
// reader refuses.
std::string PicWithoutEepromHex() {
  return PicAppHex({.product = 13500,
                    .appVersion = 2500,
                    .fillers = 700,
                    .filler = Filler});
}

// That application with 200 data bytes on one line: longer than the PIC
// reader's line, which the S3F8 reader takes whole. Only the PIC family
// refuses it, after the handshake.
std::string PicWithALongRecordHex() {
  const std::string pic = PicWithoutEepromHex();
  const size_t end = pic.rfind(':');
  std::vector<uint8_t> longData(200);
  for (size_t i = 0; i < longData.size(); ++i) longData[i] = static_cast<uint8_t>(i);
  return pic.substr(0, end) + HexRecord(0, 0xE000, longData) + pic.substr(end);
}

// What the target's family refuses is found after the handshake, with the
// target waiting in its bootloader: the pass ends with the restart byte so
// that the unit runs its application again, and says so.
TEST_F(JobTest, FamilyRefusalEndsWithTheRestartByte) {
  const std::string pic = PicWithoutEepromHex();
  const size_t end = pic.rfind(':');
  const std::string longRecord = PicWithALongRecordHex();
  // Data at unit 0x20000: dsPIC33F program memory, beyond a dsPIC30F's.
  const std::string beyond30F = pic.substr(0, end) + HexLinear(0x0004) +
                                HexRecord(0, 0, {1, 2, 3, 0}) + pic.substr(end);
  // Data at byte 0x18000: between the S3F8's EEPROM and its fuses, in a
  // PIC's program memory. Its EEPROM bytes start at an even address, which
  // the PIC reader, storing two-byte units, requires.
  std::string sam = SamHex();
  const std::string oddRecord = HexRecord(0, 0x0085, {0x5A, 0xA5});
  sam.replace(sam.find(oddRecord), oddRecord.size(),
              HexRecord(0, 0x0084, {0x5A, 0xA5}));
  const size_t samEnd = sam.rfind(':');
  const std::string beyondSam = sam.substr(0, samEnd) + HexLinear(0x0001) +
                                HexRecord(0, 0x8000, {1, 2, 3, 4}) +
                                sam.substr(samEnd);
  struct Case {
    const char* name;
    const char* device;  // null: the default dsPIC33F
    std::string text;
    std::string line;  // the refusal's own line
    const char* box;
  };
  const char* const parseBox =
      "File Parse Fail. \r\nDownload Process Stop! \r\n";
  const char* const parseLine =
      "[Message] : File Parse Fail. Download Process Stop! \r\n";
  const Case cases[] = {
      {"record longer than the PIC reader's line", nullptr, longRecord,
       parseLine, parseBox},
      {"data beyond a dsPIC30F's program memory", "dsPIC30F6014", beyond30F,
       parseLine, parseBox},
      {"data outside the S3F8's memory", "S3F828B", beyondSam, parseLine,
       parseBox},
      {"version flag 0", nullptr, PicHex(13500, 2500, false), "",
       "Wrong firmware file! \r\nPlease download the latest version."},
      {"no product code", nullptr,
       HexRecord(0, 0, {0, 0x0C, 0x04, 0}) + HexRecord(1, 0, {}),
       "[Message] : Product Code Read Fail. Download Process Stop! \r\n",
       "Firmware file can't be read. \r\nPlease recheck the downloaded file."},
  };
  std::vector<std::string> sends;
  sendHook = [&](const uint8_t* data, int count) {
    std::string bytes;
    char hex[3];
    for (int i = 0; i < count; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", data[i]);
      bytes += hex;
    }
    sends.push_back(bytes);
  };
  const vtarget::Options defaults = options;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.rec.events.clear();
    prompt.boxes.clear();
    sends.clear();
    options = defaults;
    if (c.device != nullptr) {
      ASSERT_TRUE(vtarget::SelectDevice(options, c.device));
    }
    EXPECT_EQ(Run(dir.Bin("refused.bin", c.text)), DownloadOutcome::Failed);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].text, c.box);
    const std::vector<std::string> status = Status();
    ASSERT_FALSE(status.empty());
    if (!c.line.empty()) {
      EXPECT_EQ(CountStatus(c.line), 1);
    }
    // The last byte on the wire is the restart byte, and the last line says
    // that the target runs its application again.
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(sends.back(), "08");
    EXPECT_EQ(status.back(),
              "[Notice] : Restart Command Send: the target leaves its "
              "bootloader and runs the application it holds. \r\n");
    EXPECT_EQ(target->GetStats().restarts, 1);
    EXPECT_EQ(target->GetStats().programRows, 0);
    // It does not wait in its bootloader: no note says so.
    EXPECT_EQ(note, "");
    const auto logs = Logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         std::string(kTargetWaitingNote)),
              0);
  }
}

// A bootloader written before the file's refusal stays written: the
// restart after the refusal starts a unit whose new bootloader has no
// application yet, and the closing note says so.
TEST_F(JobTest, FamilyRefusalAfterABootloaderPassSaysTheBootloaderIsNew) {
  options.bootVersion = 2000;
  EXPECT_EQ(Run(dir.Bin("refused.bin", PicWithALongRecordHex())),
            DownloadOutcome::Failed);
  EXPECT_EQ(target->BootVersion(), 2500);
  EXPECT_EQ(target->GetStats().restarts, 2);
  EXPECT_EQ(note, kBootloaderUpdatedNote);
  const auto logs = Logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       std::string(kTargetWaitingNote)),
            0);
}

// What every target family refuses is refused before the preamble: the
// running equipment is never reset into its bootloader for a file no
// bootloader takes.
TEST_F(JobTest, FileThatNoFamilyTakesIsRefusedBeforeTheWire) {
  const std::string pic = PicHex(13500, 2500);
  const size_t end = pic.rfind(':');
  auto before_end = [&](const std::string& records) {
    return pic.substr(0, end) + records + pic.substr(end);
  };
  // The line numbers count from the first line of the text.
  const int endLine =
      static_cast<int>(std::count(pic.begin(), pic.begin() + end, '\n')) + 1;
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  };
  auto refusal = [](int picLine, const char* picWhy, int samLine,
                    const char* samWhy) {
    return "[Error] : No target family takes this file - PIC: line " +
           std::to_string(picLine) + " (" + picWhy + "), S3F8: line " +
           std::to_string(samLine) + " (" + samWhy + ") \r\n";
  };
  // The PIC test image holds an EEPROM word at unit 0x7FF000, which lies
  // outside the S3F8's memory: its reader stops there.
  const std::string eeprom = HexRecord(0, 0xE000, {0x34, 0x12, 0x00, 0x00});
  ASSERT_NE(pic.find(eeprom), std::string::npos);
  const int samStops = static_cast<int>(std::count(
                           pic.begin(), pic.begin() + pic.find(eeprom), '\n')) +
                       1;
  const Case cases[] = {
      {"start address (type 03) first",
       HexRecord(3, 0, {0x00, 0x00, 0x12, 0x34}) + pic,
       refusal(1, "start-address record", 1, "start-address record")},
      {"linear start address (type 05) after the image",
       before_end(HexRecord(5, 0, {0x00, 0x00, 0x12, 0x34})),
       refusal(endLine, "start-address record", samStops,
               "data outside its memory")},
      {"data outside every memory",
       HexLinear(0x0080) + HexRecord(0, 0, {1, 2, 3, 4}) + HexEnd(),
       refusal(2, "data outside its memory", 2, "data outside its memory")},
  };
  std::vector<std::string> calls;
  channelLog = &calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.rec.events.clear();
    prompt.boxes.clear();
    calls.clear();
    ASSERT_TRUE(CheckHexText(reinterpret_cast<const uint8_t*>(c.text.data()),
                             c.text.size())
                    .ok);
    EXPECT_EQ(Run(dir.Bin("refused.bin", c.text)), DownloadOutcome::Failed);
    EXPECT_EQ(Status(),
              (std::vector<std::string>{
                  c.line,
                  "[Message] : File Loading Fail. Download Process Stop! "
                  "\r\n"}));
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].text,
              "File Loading Fail \r\nDownload Process Stop!");
    EXPECT_TRUE(calls.empty());  // no channel opened, nothing sent
    EXPECT_EQ(target->GetStats().resets, 0);
    EXPECT_EQ(note, "");
  }
}

// The firmware file changed while the bootloader rows are written: cut,
// grown or replaced. The application pass programs the text that was
// checked before the first preamble, and the target ends up as if nothing
// had happened to the file.
TEST_F(JobTest, FileChangedWhileTheBootloaderIsWrittenIsNotReadAgain) {
  options.bootVersion = 2000;  // a bootloader pass, then the application
  const std::string original = PicHex(13500, 2500);
  const size_t end = original.rfind(':');
  const std::string grown = original.substr(0, end) +
                            HexRecord(0, 0x8000, {0x11, 0x22, 0x33, 0x00}) +
                            original.substr(end);
  // The units of the image the application pass writes, as the target
  // holds them.
  auto snapshot = [&] {
    std::vector<std::array<uint8_t, 3>> units;
    for (uint32_t a = 0; a < 0x4800; a += 2) units.push_back(At(a));
    return units;
  };
  const std::string path = dir.Path() + "/app.bin";
  dir.Bin("app.bin", original);
  ASSERT_EQ(Run(path), DownloadOutcome::Programmed);
  const auto expected = snapshot();
  ASSERT_EQ(At(0xC02), (std::array<uint8_t, 3>{0xC4, 0x09, 0x00}));

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"cut",
       [&] {
         ASSERT_EQ(::truncate(path.c_str(),
                              static_cast<off_t>(original.size() / 2)),
                   0);
       }},
      {"grown", [&] { dir.Bin("app.bin", grown); }},
      {"replaced",
       [&] {
         dir.Bin("new.bin", PicHex(13500, 2600, true, 200));
         std::filesystem::rename(dir.Path() + "/new.bin", path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.rec.events.clear();
    prompt.boxes.clear();
    dir.Bin("app.bin", original);
    int rows = 0;
    bool changed = false;
    // The first bootloader row has been written: the file changes.
    sink.onProgress = [&](const std::string& label) {
      if (label == "Flash Programing..." && rows++ == 0) {
        c.change();
        changed = true;
      }
    };
    EXPECT_EQ(Run(path), DownloadOutcome::Programmed);
    sink.onProgress = nullptr;
    EXPECT_TRUE(changed);
    EXPECT_EQ(CountStatus("[Message] : Boot Loader Download Complete \r\n"), 1);
    EXPECT_EQ(CountStatus("[Message] : Successfully Done !!\r\n"), 2);
    EXPECT_EQ(target->AppVersion(), 2500);
    EXPECT_TRUE(snapshot() == expected);
  }
}

// What happened is reported as a value, right after the line that tells
// the operator of it: front ends add their words from the value.
TEST_F(JobTest, JobReportsWhatHappenedAsValues) {
  using Kind = JobEvent::Kind;
  const std::string missing = dir.Raw("x", "") + ".absent";
  const std::string good = dir.Bin("app.bin", PicHex(13500, 2500));
  const struct {
    const char* name;
    std::string path;
    bool noReset;
    std::vector<Kind> kinds;
    std::string text, after;
  } cases[] = {
      {"missing file", missing, false, {Kind::FirmwareFileNotOpened}, missing,
       "[Error] : Bin File Open Fail - Convert\r\n"},
      {"empty file", dir.Raw("empty.bin", ""), false, {}, "", ""},
      {"no target", good, true, {Kind::NoTargetAnswered}, "",
       "[Error] : Found not target device !!\r\n"},
      {"programmed", good, false, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.seen.clear();
    sink.rec.events.clear();
    prompt.boxes.clear();
    options.noReset = c.noReset;
    Run(c.path);
    std::vector<Kind> kinds;
    for (const auto& e : events.seen) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds);
    if (events.seen.size() != 1) continue;
    EXPECT_EQ(events.seen[0].text, c.text);
    EXPECT_EQ(events.seen[0].after, c.after);
  }
}

TEST_F(JobTest, TargetThatNeverResetsEndsTheJob) {
  options.noReset = true;
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Failed);
  EXPECT_EQ(Status().back(), "[Error] : Found not target device !!\r\n");
  EXPECT_EQ(Captions(), std::vector<std::string>{"Error"});
  EXPECT_EQ(prompt.boxes[0].text, "Found not target device !!");
  EXPECT_EQ(sink.rec.Percents().back(), 99);
  EXPECT_TRUE(Logs().empty());
  // A unit never identified: the trace names the file only.
  const std::vector<std::string> trace = TraceRecords();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].rfind("Firmware File SHA-256 : ", 0), 0u);
  EXPECT_EQ(trace[1], "Unit Trace : target not identified, File SHA-256 : " +
                          trace[0].substr(24, 64) + ", failed \r\n");
}

TEST_F(JobTest, SamTargetSkipsVersionsChecksAndBootloader) {
  ASSERT_TRUE(vtarget::SelectDevice(options, "S3F828B"));
  EXPECT_EQ(Run(dir.Bin("sam.bin", SamHex())), DownloadOutcome::Programmed);
  for (const auto& s : Status()) {
    EXPECT_EQ(s.find("Version"), std::string::npos) << s;
    EXPECT_EQ(s.find("Application Firmware Download"), std::string::npos) << s;
  }
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "Hex File Parse Success \r\n",
                        "Flash Read Success. Flash Program Start! \r\n",
                        "Flash Program Success! \r\n"}));
  EXPECT_TRUE(prompt.boxes.empty());
  for (unsigned a : {0u, 0x7Fu, 0x9Fu}) EXPECT_EQ(target->SamByte(a), a);
  EXPECT_EQ(target->SamByte(0xA0), 0xFF);
  EXPECT_EQ(target->SamByte(0x10085), 0x5A);
  EXPECT_EQ(target->SamByte(0x10086), 0xA5);
}

TEST_F(JobTest, RowThatIsNeverAcknowledgedFailsTheDownload) {
  options.faults.nackRow = 2;
  options.faults.nackTimes = 5;
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Failed);
  // Row 0 (the reset vector) is written first, row 3 (0xC00) second.
  EXPECT_EQ(CountStatus("[Error] : Address 0xc00 Flash Programing Fail!!\r\n"),
            1);
  EXPECT_EQ(CountStatus("[Message] : Successfully Done !!\r\n"), 0);
  const auto logs = Logs();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "Flash Program Fail! \r\n");
  EXPECT_EQ(logs.back(), kTargetIncompleteNote);
  EXPECT_EQ(target->GetStats().restarts, 0);
}

TEST_F(JobTest, DeviceWithoutProgrammerIsRefused) {
  ASSERT_TRUE(vtarget::SelectDevice(options, "ATmega128"));
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Failed);
  EXPECT_EQ(Status().back(),
            "[Error] : ATmega128 is not supported. Download Process Stop! "
            "\r\n");
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].style, BoxStyle::Error);
  EXPECT_EQ(prompt.boxes[0].text,
            "ATmega128 is not supported. \r\nDownload Process Stop!");
  const auto stats = target->GetStats();
  EXPECT_EQ(stats.programRows + stats.eepromRows + stats.configWrites, 0);
  EXPECT_EQ(Logs(), std::vector<std::string>{kTargetWaitingNote});
}

TEST_F(JobTest, TargetWithoutVersionsGetsTheBootloaderAtMostTwice) {
  options.faults.noVersionReply = true;
  // Each pass asks before it writes the file's product's bootloader into a
  // unit that did not tell its product.
  prompt.answers = {true, true};
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Failed);
  EXPECT_EQ(CountStatus("[Message] : BootLoader Firmware Download \r\n"), 2);
  EXPECT_EQ(CountStatus("[Message] : Version Address Read - Fail \r\n"), 3);
  EXPECT_EQ(Status().back(),
            "[Error] : BootLoader Update Fail. Download Process Stop! \r\n");
  const auto logs = Logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       std::string("Target Version Info Read Fail  \r\n")),
            3);
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       std::string("Target Version Info Read Success  \r\n")),
            0);
  EXPECT_EQ(target->GetStats().restarts, 2);
}

// A program with test bootloader images writes none into a unit without the
// operator's consent: the refusal comes after the handshake, so the unit is
// restarted into its application, and nothing is written.
TEST_F(JobTest, TestBootloaderImagesNeedConsent) {
  ASSERT_TRUE(BootImagesAreTest());
  options.bootVersion = 2000;
  testBootloadersAllowed = false;
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Failed);
  const auto status = Status();
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(status[status.size() - 2], "[Message] : Restart Command Send. \r\n");
  EXPECT_EQ(status.back(),
            "[Error] : This program carries test bootloader images, which "
            "must not be written into equipment. Download Process Stop! \r\n");
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].style, BoxStyle::Error);
  EXPECT_EQ(prompt.boxes[0].caption, "Error");
  EXPECT_EQ(prompt.boxes[0].text,
            "This program carries test bootloader images, which must not be "
            "written into equipment. Download Process Stop!");
  const auto stats = target->GetStats();
  EXPECT_EQ(stats.programRows + stats.eepromRows + stats.configWrites, 0);
  EXPECT_EQ(stats.restarts, 1);
  // Restarted: the unit does not wait in its bootloader.
  EXPECT_EQ(note, "");
  EXPECT_NE(target->Summary().find("boot version 2000"), std::string::npos);
}

// A unit that does not answer the version request gets the bootloader of
// the file's product only when the operator says Yes to a question whose
// default is No.
TEST_F(JobTest, BootloaderForAUnitOfUnknownProductIsAsked) {
  options.faults.noVersionReply = true;
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    sink.rec.events.clear();
    prompt.boxes.clear();
    prompt.answers = {yes, false};
    EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
              DownloadOutcome::Failed);
    ASSERT_GE(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].style, BoxStyle::WarningQuestionDefaultNo);
    EXPECT_EQ(prompt.boxes[0].caption, "BootLoader");
    EXPECT_EQ(prompt.boxes[0].text,
              "The equipment did not report its product code. \r\n \r\n"
              "The BootLoader of product 13500 (UNIT_A) is to be written into "
              "it. If the equipment is another product, it could cause severe "
              "damage. \r\n \r\nDo you want to write it?");
    const auto stats = target->GetStats();
    if (yes) {
      // Written in the first pass; the second pass asks again (No).
      EXPECT_GT(stats.programRows, 0);
      EXPECT_EQ(CountStatus("[Message] : BootLoader Firmware Download \r\n"), 1);
    } else {
      EXPECT_EQ(stats.programRows + stats.eepromRows + stats.configWrites, 0);
      EXPECT_EQ(stats.restarts, 1);
      EXPECT_EQ(CountStatus("[Message] : BootLoader Firmware Download \r\n"), 0);
    }
    EXPECT_EQ(Status().back(),
              "[Message] : BootLoader Not Written: Equipment Product Unknown. "
              "Download Process Stop! \r\n");
  }
}

TEST_F(JobTest, UnknownTargetVersionIsComparedAsProductZero) {
  // A file of a product without a registered bootloader: no update, and
  // the unknown target counts as product 0, so the operator is asked.
  options.faults.noVersionReply = true;
  prompt.answers = {false};
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(4660, 2500))),
            DownloadOutcome::Failed);
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_NE(prompt.boxes[0].text.find("Equipment product code : 0 \r\n  "
                                      "Firmware product code : 4660"),
            std::string::npos);
  EXPECT_EQ(target->GetStats().programRows, 0);
}

TEST_F(JobTest, StopRequestEndsTheJobAtTheNextSafePoint) {
  struct Case {
    const char* stopAt;
    int count;
    uint16_t boot;
    const char* notReached;  // the step after the safe point
    int restarts;
  };
  for (const Case& c : {
           // before the first row: the programming loop reports it
           Case{"[Message] : Start Firmware upgrade...\r\n", 0, 2500,
                "[Message] : Successfully Done !!\r\n", 0},
           // during the job's own wait after the bootloader pass
           Case{"[Message] : Successfully Done !!\r\n", 0, 2000,
                "[Message] : Boot Loader Download Complete \r\n", 1},
           // while waiting for the reset of the second pass
           Case{"[Message] : Waiting for Hardware Reset..\r\n", 1, 2000,
                "[Message] : Application Firmware Download \r\n", 1},
       }) {
    SCOPED_TRACE(c.stopAt);
    sink.rec.events.clear();
    stop = 0;
    sink.stopAt = c.stopAt;
    sink.stopAtCount = c.count;
    sink.stopSeen = 0;
    options.bootVersion = c.boot;
    EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
              DownloadOutcome::Stopped);
    EXPECT_EQ(CountStatus(kStopLine), 1);
    EXPECT_EQ(Status().back(), kStopLine);
    EXPECT_EQ(CountStatus(c.notReached), 0);
    EXPECT_EQ(target->GetStats().restarts, c.restarts);
  }
}

// Stops and aborts in every phase of a job: what the operator is told,
// what the log's closing record says the target holds, and whether the
// target was restarted.
TEST_F(JobTest, StopsAndAbortsInEveryPhase) {
  // Stands for the application pass's first row report after a bootloader.
  constexpr int kFirstApplicationRow = -2;
  const std::string done = "[Message] : Successfully Done !!\r\n";
  const std::string complete = "[Message] : Boot Loader Download Complete \r\n";
  struct Case {
    const char* name;
    int level;
    uint16_t boot;              // the target's boot version (2000: update)
    const char* atStatus;       // stop when this status line passes...
    int statusCount;
    int atProgress;             // ...or at this row progress report...
    bool atLastRow;             // ...or when the last row's request is sent
    DownloadOutcome outcome;
    const char* note;           // the closing record, or null for none
    int restarts;
    uint16_t bootAfter;         // the boot version the target ends with
    int completes = 0;          // "Boot Loader Download Complete" lines
  };
  const Case cases[] = {
      {"handshake, stop", kStopRequested, 2500,
       "[Message] : Waiting for Hardware Reset..\r\n", 0, -1, false,
       DownloadOutcome::Stopped, nullptr, 0, 2500},
      {"handshake, abort", kStopAbort, 2500,
       "[Message] : Waiting for Hardware Reset..\r\n", 0, -1, false,
       DownloadOutcome::Stopped, nullptr, 0, 2500},
      {"before the first row", kStopRequested, 2500,
       "[Message] : Start Firmware upgrade...\r\n", 0, -1, false,
       DownloadOutcome::Stopped, kTargetWaitingNote, 0, 2500},
      {"application row, stop", kStopRequested, 2500, "", 0, 0, false,
       DownloadOutcome::Stopped, kTargetIncompleteNote, 0, 2500},
      {"application row, abort", kStopAbort, 2500, "", 0, 0, false,
       DownloadOutcome::Stopped, kTargetIncompleteNote, 0, 2500},
      // The stop waits for the bootloader to be complete; the application
      // is then not written.
      {"bootloader row, stop", kStopRequested, 2000, "", 0, 0, false,
       DownloadOutcome::Stopped, kBootloaderUpdatedNote, 1, 2500},
      {"bootloader row, abort", kStopAbort, 2000, "", 0, 0, false,
       DownloadOutcome::Stopped, kBootloaderIncompleteNote, 0, 2000},
      // The application pass after a bootloader: before its first row the
      // application is still missing; after it the image is incomplete.
      {"application pass, before the first row", kStopRequested, 2000,
       "[Message] : Start Firmware upgrade...\r\n", 1, -1, false,
       DownloadOutcome::Stopped, kBootloaderUpdatedNote, 1, 2500, 1},
      {"application pass, row", kStopRequested, 2000, "", 0,
       kFirstApplicationRow, false, DownloadOutcome::Stopped,
       kTargetIncompleteNote, 1, 2500, 1},
      {"last row's wait", kStopRequested, 2500, "", 0, -1, true,
       DownloadOutcome::Stopped, kTargetIncompleteNote, 0, 2500},
      // After the restart byte there is nothing left to stop.
      {"after the restart byte", kStopAbort, 2500, done.c_str(), 0, -1, false,
       DownloadOutcome::Programmed, nullptr, 1, 2500},
      {"between passes", kStopRequested, 2000, done.c_str(), 0, -1, false,
       DownloadOutcome::Stopped, kBootloaderUpdatedNote, 1, 2500},
  };
  const std::string file = dir.Bin("app.bin", PicHex(13500, 2500));
  // The row reports of a bootloader pass, counted in a whole download: the
  // next one is the application's first row.
  int bootloaderRows = 0;
  {
    options.bootVersion = 2000;
    ASSERT_EQ(Run(file), DownloadOutcome::Programmed);
    int starts = 0;
    for (const auto& e : sink.rec.events) {
      if (e.kind == 'S' && e.text == "[Message] : Start Firmware upgrade...\r\n")
        ++starts;
      if (e.kind == 'P' && e.text == "Flash Programing..." && starts == 1)
        ++bootloaderRows;
    }
    ASSERT_GT(bootloaderRows, 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.rec.events.clear();
    prompt.boxes.clear();
    stop = 0;
    sink.stopLevel = c.level;
    sink.stopAt = c.atStatus;
    sink.stopAtCount = c.statusCount;
    sink.stopSeen = 0;
    sink.stopAtProgress =
        c.atProgress == kFirstApplicationRow ? bootloaderRows : c.atProgress;
    sink.progressSeen = 0;
    sendHook = nullptr;
    if (c.atLastRow) {
      // Configuration register 0 is the image's last row.
      sendHook = [this](const uint8_t* d, int n) {
        if (n == 4 && d[0] == 0x07 && d[1] == 0xFF) stop = kStopRequested;
      };
    }
    options.bootVersion = c.boot;

    EXPECT_EQ(Run(file), c.outcome);
    const auto status = Status();
    if (c.outcome == DownloadOutcome::Stopped) {
      EXPECT_EQ(CountStatus(kStopLine), 1);
      EXPECT_EQ(status.back(), kStopLine);
      EXPECT_EQ(CountStatus(complete), c.completes);
    } else {
      EXPECT_EQ(CountStatus(kStopLine), 0);
      EXPECT_EQ(status.back(), done);
    }
    // The closing record is the job's last log line, and only there.
    const auto logs = Logs();
    if (c.note != nullptr) {
      ASSERT_FALSE(logs.empty());
      EXPECT_EQ(logs.back(), c.note);
      EXPECT_EQ(note, c.note);
    } else {
      for (const auto& l : logs) {
        for (const char* n : {kTargetIncompleteNote, kTargetWaitingNote,
                              kBootloaderUpdatedNote,
                              kBootloaderIncompleteNote}) {
          EXPECT_NE(l, n);
        }
      }
      EXPECT_EQ(note, "");
    }
    EXPECT_EQ(target->GetStats().restarts, c.restarts);
    EXPECT_EQ(target->BootVersion(), c.bootAfter);
  }
}

// A bootloader pass that does not complete ends the job: no "Complete"
// line, no restart, no further pass over a half-written bootloader.
TEST_F(JobTest, FailedBootloaderPassEndsTheJob) {
  struct Case {
    const char* name;
    int shortRead;
    int nackRow;
    const char* failure;
    const char* note;
  };
  const Case cases[] = {
      {"read-back fails", 100, 0, "[Error] : Flash Reading TimeOut!!\r\n",
       kTargetWaitingNote},
      {"a row is refused", -1, 3, nullptr, kBootloaderIncompleteNote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.rec.events.clear();
    prompt.boxes.clear();
    options.bootVersion = 2000;
    options.faults.shortRead = c.shortRead;
    options.faults.nackRow = c.nackRow;
    options.faults.nackTimes = c.nackRow != 0 ? 5 : 0;
    EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
              DownloadOutcome::Failed);
    const auto status = Status();
    if (c.failure != nullptr) {
      EXPECT_EQ(CountStatus(c.failure), 1);
    }
    EXPECT_EQ(status.back(),
              "[Error] : BootLoader Update Fail. Download Process Stop! \r\n");
    EXPECT_EQ(CountStatus("[Message] : Boot Loader Download Complete \r\n"), 0);
    EXPECT_EQ(CountStatus("[Message] : Waiting for Hardware Reset..\r\n"), 1);
    ASSERT_EQ(prompt.boxes.size(), 2u);  // the bootloader notice, then this
    EXPECT_EQ(prompt.boxes[1].caption, "Error");
    EXPECT_EQ(prompt.boxes[1].text,
              "BootLoader Update Fail. \r\nDownload Process Stop!");
    EXPECT_EQ(target->GetStats().restarts, 0);
    EXPECT_EQ(target->BootVersion(), 2000);
    EXPECT_EQ(Logs().back(), c.note);
  }
}

// A failure after the target was identified leaves it in its bootloader;
// one before says nothing about it.
TEST_F(JobTest, FailuresSayWhatTheTargetHolds) {
  options.faults.nackRow = 2;
  options.faults.nackTimes = 5;
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Failed);
  EXPECT_EQ(note, kTargetIncompleteNote);
  EXPECT_EQ(Logs().back(), kTargetIncompleteNote);

  options.faults = {};
  options.productCode = 13600;  // the operator refuses the other product
  prompt.answers = {false};
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Failed);
  EXPECT_EQ(note, kTargetWaitingNote);

  options.productCode = 13500;
  options.noReset = true;
  sink.rec.events.clear();
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Failed);
  EXPECT_EQ(note, "");
  EXPECT_TRUE(Logs().empty());
}

// An identify run's endings: its own stop line (it downloads nothing), the
// closing note when the target is left in its bootloader (stopped after the
// handshake, or asked not to restart it), and the restart byte otherwise.
TEST_F(JobTest, IdentifyEndingsSayWhatTheTargetDoes) {
  const std::string identifyStop =
      "[Error] : Identify stopped by the operator! \r\n";
  struct Case {
    const char* name;
    const char* stopAt;  // stop when this status line passes, or null
    bool restart;
    IdentifyOutcome outcome;
    const char* note;  // the closing record, or null for none
    int restarts;
  };
  const Case cases[] = {
      {"restarted", nullptr, true, IdentifyOutcome::Identified, nullptr, 1},
      {"left in its bootloader", nullptr, false, IdentifyOutcome::Identified,
       kTargetWaitingNote, 0},
      {"stopped in the handshake",
       "[Message] : Waiting for Hardware Reset..\r\n", true,
       IdentifyOutcome::Stopped, nullptr, 0},
      {"stopped once identified",
       "[Message] : Found MicroProcessor (ID:0x00ff, PI:0x03)\r\n", true,
       IdentifyOutcome::Stopped, kTargetWaitingNote, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.rec.events.clear();
    stop = 0;
    sink.stopAt = c.stopAt != nullptr ? c.stopAt : "";
    sink.stopAtCount = 0;
    sink.stopSeen = 0;
    target = std::make_unique<vtarget::Target>(options);
    JobEnvironment env;
    env.sink = &sink;
    env.prompt = &prompt;
    env.clock = &clock;
    env.makeChannel = [this]() -> std::unique_ptr<CCommChannel> {
      return std::make_unique<vtarget::InProcessChannel>(*target, clock);
    };
    env.stopRequest = &stop;
    DownloadJob settings;
    settings.portNumber = 4;
    settings.baudRate = baudRate;
    std::string identifyNote = "(not set)";
    EXPECT_EQ(IdentifyUnit(settings, env, nullptr, &identifyNote, c.restart),
              c.outcome);
    EXPECT_FALSE(target->HostIsOpen());
    // The restart byte crosses the wire after that.
    std::vector<uint8_t> late;
    target->Collect(clock.NowMs() + 100, late);
    const auto status = Status();
    EXPECT_EQ(CountStatus(kStopLine), 0);
    if (c.outcome == IdentifyOutcome::Stopped) {
      EXPECT_EQ(CountStatus(identifyStop), 1);
      EXPECT_EQ(status.back(), identifyStop);
    } else {
      EXPECT_EQ(CountStatus(identifyStop), 0);
    }
    EXPECT_EQ(CountStatus("[Message] : Restart Command Send. \r\n"),
              c.restarts);
    const auto logs = Logs();
    if (c.note != nullptr) {
      EXPECT_EQ(logs.empty() ? "" : logs.back(), c.note);
      EXPECT_EQ(identifyNote, c.note);
    } else {
      EXPECT_EQ(std::count(logs.begin(), logs.end(), kTargetWaitingNote), 0);
      EXPECT_EQ(identifyNote, "");
    }
    EXPECT_EQ(target->GetStats().restarts, c.restarts);
  }
}

// A stop asked for while the operator reads the box of a job that has
// already failed does not turn the failure into a stop: the record says
// what happened.
TEST_F(JobTest, StopWhileAFailureIsShownLeavesTheFailure) {
  options.faults.unknownId = true;
  prompt.onMessage = [this](const ScriptedPrompt::Box& box) {
    if (box.style == BoxStyle::Error) stop = kStopRequested;
  };
  EXPECT_EQ(Run(dir.Bin("app.bin", PicHex(13500, 2500))),
            DownloadOutcome::Failed);
  EXPECT_EQ(CountStatus(kOperatorStopLine), 0);
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].text, "Device ID not Found!!");
  EXPECT_EQ(Status().back(), "[Error] : Device ID not Found!!\r\n");
}

// A damaged file is refused before the first preamble: the equipment keeps
// running its application.
TEST_F(JobTest, DamagedFileIsRefusedBeforeTheWire) {
  const std::string good = PicHex(13500, 2500);
  std::string badSum = good;
  // One hexadecimal digit of the third record's data changed.
  const size_t third = badSum.find(':', badSum.find(':', 1) + 1);
  badSum[third + 9] = badSum[third + 9] == '0' ? '1' : '0';
  const std::string noEnd = good.substr(0, good.rfind(':'));
  const std::string cut = good.substr(0, good.size() / 2);
  std::string random(1000, '\0');
  uint32_t x = 12345;
  for (char& ch : random) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 16);
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"bad checksum", badSum},
      {"no end record", noEnd},
      {"cut in a record", cut},
      {"text with LF line ends", "Release notes\nversion 2.5\n"},
      {"random bytes", random},
  };
  std::vector<std::string> calls;
  channelLog = &calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.rec.events.clear();
    prompt.boxes.clear();
    calls.clear();
    const HexTextCheck check = CheckHexText(
        reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
    ASSERT_FALSE(check.ok);
    EXPECT_EQ(Run(dir.Bin("bad.bin", c.text)), DownloadOutcome::Failed);
    EXPECT_EQ(Status(),
              (std::vector<std::string>{
                  HexCheckStatusLine(check),
                  "[Message] : File Loading Fail. Download Process Stop! "
                  "\r\n"}));
    EXPECT_NE(Status()[0].find("Line " + std::to_string(check.line)),
              std::string::npos);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].text,
              "File Loading Fail \r\nDownload Process Stop!");
    EXPECT_TRUE(calls.empty());  // no channel opened, nothing sent
    EXPECT_EQ(target->GetStats().resets, 0);
    EXPECT_EQ(note, "");
  }
  EXPECT_EQ(CheckHexText(reinterpret_cast<const uint8_t*>(good.data()),
                         good.size())
                .ok,
            true);
}

TEST(BaudRateForIndexTest, RateTable) {
  const int rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(BaudRateForIndex(i), rates[i]);
  EXPECT_EQ(BaudRateForIndex(-1), 0);
  EXPECT_EQ(BaudRateForIndex(8), 0);
}

}  // namespace
