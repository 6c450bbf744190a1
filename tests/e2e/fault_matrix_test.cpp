// The fault matrix: every fault the virtual target can play, for both
// target families, through the whole download job on a fake clock. Each
// case must end with exactly its messages and result, within the time the
// protocol's own windows allow, with the port released (the next download
// opens it), and, when programming fails, with nothing sent after the
// failing row and no restart byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "download/bootloader_update.h"
#include "download/download_job.h"
#include "download/firmware_file.h"
#include "fakes.h"
#include "hex_text.h"
#include "sample_images.h"
#include "inprocess_channel.h"
#include "options.h"
#include "target.h"

namespace {

// ---- firmware images -------------------------------------------------------


// PIC image, product 13500 version 2.5 (the target reports 2.4 and the
// registered bootloader 2.5, so no question and no bootloader pass). Rows
// written, in order: program row 0 (unit 0), program row 3 (unit 0xC00),
// the EEPROM row at 0x7FF000, configuration registers 0..7.
std::string PicImage() {
  // The image's reset vector (GOTO 0x300) differs from the target's (GOTO
  // 0x200), so row 0 shows which of them was written.
  return PicAppHex({.gotoUnit = 0x300,
                    .fillers = 1,
                    .filler = [](unsigned) { return std::array<uint8_t, 3>{1, 2, 3}; },
                    .eepromAndConfig = true});
}

// S3F8 image. Rows written, in order: flash rows 0 and 1, EEPROM row 1
// (0x10080), fuse rows 0 (0x20000) and 1 (0x20001).
std::string SamImage() { return SamAppHex(/*fuses=*/true); }

// ---- the rig ---------------------------------------------------------------

// What crossed the line, in order: sends and the bytes the job received.
struct Wire {
  struct Event {
    bool sent;
    std::vector<uint8_t> bytes;
  };
  std::vector<Event> events;
  int opens = 0;
  int failedOpens = 0;
  size_t programmingFrom = SIZE_MAX;  // event index of "Start Firmware upgrade"
};

// The job's channel: the in-process line to the virtual target, recorded.
class WiredChannel final : public CCommChannel {
 public:
  WiredChannel(vtarget::Target& t, Clock& c, Wire& w) : line_(t, c), wire_(w) {}
  int Open(int baud, int signalType) override {
    const int r = line_.Open(baud, signalType);
    ++(r == 1 ? wire_.opens : wire_.failedOpens);
    return r;
  }
  void Close() override { line_.Close(); }
  bool FlushTx() override { return line_.FlushTx(); }
  bool FlushRx() override { return line_.FlushRx(); }
  int Send(const uint8_t* data, int count) override {
    if (count > 0) wire_.events.push_back({true, {data, data + count}});
    return line_.Send(data, count);
  }
  int Receive(uint8_t* buffer, int size) override {
    const int n = line_.Receive(buffer, size);
    if (n > 0) wire_.events.push_back({false, {buffer, buffer + n}});
    return n;
  }
  int BytesAvailable() override { return line_.BytesAvailable(); }

 private:
  vtarget::InProcessChannel line_;
  Wire& wire_;
};

// Records the reports and marks where programming starts on the wire.
class MarkingSink final : public StatusSink {
 public:
  explicit MarkingSink(Wire& w) : wire_(w) {}
  void StatusLine(const std::string& t) override {
    if (t == "[Message] : Start Firmware upgrade...\r\n" &&
        wire_.programmingFrom == SIZE_MAX) {
      wire_.programmingFrom = wire_.events.size();
    }
    rec.StatusLine(t);
  }
  void Progress(int p, const std::string& l) override { rec.Progress(p, l); }
  void LogLine(const std::string& t) override { rec.LogLine(t); }
  void DisplayOnly(const std::string& t) override { rec.DisplayOnly(t); }
  RecordingSink rec;

 private:
  Wire& wire_;
};

struct Result {
  DownloadOutcome outcome;
  uint64_t elapsedMs;
  std::vector<std::string> errors;  // "[Error]" status lines
  std::vector<std::string> boxes;   // "caption|text"
  std::vector<std::string> logs;
  std::vector<std::string> status;
  vtarget::Stats stats;
  Wire wire;
  bool portReleased;
  bool nextDownloadOpened;
  // The target's reset vector afterwards: its first two instructions.
  std::array<uint8_t, 3> vector0, vector1;
};

Result RunJob(const vtarget::Options& options, const std::string& binPath,
              int signalType) {
  FakeClock clock;
  vtarget::Target target(options);
  // QV_TRACE=1 shows every byte each way, for a failing case.
  if (std::getenv("QV_TRACE") != nullptr) target.SetTrace(stderr);
  Result r{};
  MarkingSink sink(r.wire);
  ScriptedPrompt prompt;
  JobEnvironment env;
  env.sink = &sink;
  env.prompt = &prompt;
  env.clock = &clock;
  Wire* wire = &r.wire;
  env.makeChannel = [&target, &clock, &wire] {
    return std::make_unique<WiredChannel>(target, clock, *wire);
  };
  auto job = std::make_unique<DownloadJob>();
  job->portNumber = 4;
  job->baudRate = 115200;
  job->signalType = signalType;
  job->firmwarePath = binPath;
  job->testBootloadersAllowed = true;  // the placeholders, into the virtual target
  // The one question of the matrix: the bootloader for a unit that does not
  // tell its product (silence_after_id).
  prompt.answers = {true};
  const uint64_t before = clock.slept;
  DownloadWorker(std::move(job), env, &r.outcome);
  r.elapsedMs = clock.slept - before;
  r.status = sink.rec.Texts('S');
  for (const auto& s : r.status)
    if (s.rfind("[Error]", 0) == 0) r.errors.push_back(s);
  for (const auto& b : prompt.boxes) r.boxes.push_back(b.caption + "|" + b.text);
  r.logs = sink.rec.Texts('L');
  // The restart byte crosses the wire after the job has closed the line.
  std::vector<uint8_t> late;
  target.Collect(clock.NowMs() + 100, late);
  r.stats = target.GetStats();
  r.portReleased = !target.HostIsOpen();
  r.vector0 = target.ProgramInstruction(0);
  r.vector1 = target.ProgramInstruction(2);

  // The next download must be able to open the port (whatever the target,
  // perhaps still faulty, then answers).
  Wire next;
  MarkingSink nextSink(next);
  ScriptedPrompt nextPrompt;
  env.sink = &nextSink;
  env.prompt = &nextPrompt;
  wire = &next;
  auto again = std::make_unique<DownloadJob>();
  again->signalType = signalType;
  again->firmwarePath = binPath;
  again->testBootloadersAllowed = true;
  DownloadWorker(std::move(again), env);
  r.nextDownloadOpened = next.opens >= 3 && next.failedOpens == 0;
  return r;
}

// The sends after the last acknowledgement of the programming run must be
// one row request repeated (1 or 2 sends an attempt): nothing is sent after
// the failing row. Returns the number of attempts, or -1 when the tail is
// not such a repetition.
int AttemptsOfFailingRow(const Wire& w, std::vector<uint8_t>* firstSend) {
  if (w.programmingFrom == SIZE_MAX) return -1;
  size_t lastAck = w.programmingFrom;
  for (size_t i = w.programmingFrom; i < w.events.size(); ++i) {
    const auto& e = w.events[i];
    if (!e.sent && std::find(e.bytes.begin(), e.bytes.end(), 0x01) !=
                       e.bytes.end()) {
      lastAck = i + 1;
    }
  }
  std::vector<std::vector<uint8_t>> tail;
  for (size_t i = lastAck; i < w.events.size(); ++i)
    if (w.events[i].sent) tail.push_back(w.events[i].bytes);
  if (tail.empty()) return -1;
  if (firstSend != nullptr) *firstSend = tail.front();
  for (size_t period : {size_t{1}, size_t{2}}) {
    if (tail.size() % period != 0) continue;
    bool repeats = true;
    for (size_t i = period; i < tail.size() && repeats; ++i)
      repeats = tail[i] == tail[i - period];
    if (period == 2 && tail.size() >= 2 && tail[0] == tail[1]) repeats = false;
    if (repeats) return static_cast<int>(tail.size() / period);
  }
  return -1;
}

bool SentRestart(const Wire& w) {
  for (size_t i = w.programmingFrom == SIZE_MAX ? 0 : w.programmingFrom;
       i < w.events.size(); ++i) {
    if (w.events[i].sent && w.events[i].bytes == std::vector<uint8_t>{0x08})
      return true;
  }
  return false;
}

// ---- the cases -------------------------------------------------------------

// One row, five silent tries, each putting the row on the wire again (a
// program row: 1540 bytes, 134 ms at 115200).
constexpr uint32_t kRowFailMs = 5 * (500 + 1 + 5 + 134);

const char kOk[] = "Flash Program Success! \r\n";
const char kFail[] = "Flash Program Fail! \r\n";
const auto kProgrammed = DownloadOutcome::Programmed;
const auto kFailed = DownloadOutcome::Failed;

// One row of the matrix. A row names what differs from a clean download:
// no fault, programmed, no "[Error]" line, no box, the job's last log line
// "Flash Program Success!", no fault cost.
struct Case {
  const char* name = "";
  bool sam = false;
  int signalType = 0;
  std::function<void(vtarget::Options&)> fault = [](vtarget::Options&) {};
  DownloadOutcome outcome = kProgrammed;
  std::vector<std::string> errors = {};  // exactly these "[Error]" lines
  std::vector<std::string> boxes = {};   // exactly these boxes
  const char* lastLog = kOk;             // the job's last log-only line, or ""
  bool erasedVector = false;             // the target has no reset vector
  int failingRowAttempts = 0;            // programming failure: tries of the row
  uint32_t allowanceMs = 0;              // the fault's own cost over a clean run
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.sam ? "S3F8 " : "PIC ") << c.name;
}

std::string RowFail(unsigned address) {
  char b[80];
  std::snprintf(b, sizeof b, "[Error] : Address 0x%x Flash Programing Fail!!\r\n",
                address);
  return b;
}

// The target never reports its versions, so each pass decides for the
// bootloader update of the file's product, which the operator is asked for
// (the unit's own product is unknown) and then told of.
const std::string kUnknownProductBox =
    "BootLoader|" + UnknownProductBootQuestion(13500);
const char kBootBox[] =
    "BootLoader|BootLoader is updated with the latest version. \r\nThe "
    "version of the BootLoader to be updated is 2.5";

void Nack(vtarget::Options& o, int row, int times) {
  o.faults.nackRow = row;
  o.faults.nackTimes = times;
}

void Stray(vtarget::Options& o, uint8_t request, int times) {
  o.faults.strayRequest = request;
  o.faults.strayTimes = times;
}

void Late(vtarget::Options& o, uint8_t request, uint32_t ms) {
  o.faults.lateRequest = request;
  o.faults.lateReplyMs = ms;
}

std::vector<Case> Cases() {
  std::vector<Case> c;
  for (bool sam : {false, true}) {
    // Row numbers of the target's count (1-based) and their addresses.
    const int eepromRow = 3, configRow = 4, lastConfigRow = sam ? 5 : 11;
    const unsigned row2 = sam ? 0x80 : 0xC00, eeprom = sam ? 0x10080 : 0x7FF000;
    const unsigned config0 = sam ? 0x20000 : 0xF80000;
    const unsigned lastConfig = sam ? 0x20001 : 0xF8000E;
    auto add = [&](const char* name, Case row) {
      row.name = name;
      row.sam = sam;
      c.push_back(std::move(row));
    };
    // A row whose tries all fail ends the job with its address.
    auto rowFails = [](unsigned address, Case row) {
      row.outcome = kFailed;
      row.errors = {RowFail(address)};
      row.lastLog = kFail;
      row.failingRowAttempts = 5;
      return row;
    };

    add("clean", {});
    add("nack_program_row_4_times",
        {.fault = [](vtarget::Options& o) { Nack(o, 2, 4); }});
    add("nack_program_row_5_times",
        rowFails(row2, {.fault = [](vtarget::Options& o) { Nack(o, 2, 5); }}));
    add("nack_first_row_5_times",
        rowFails(0, {.fault = [](vtarget::Options& o) { Nack(o, 1, 5); }}));
    add("nack_eeprom_row_once",
        {.fault = [=](vtarget::Options& o) { Nack(o, eepromRow, 1); }});
    add("nack_eeprom_row_5_times",
        rowFails(eeprom,
                 {.fault = [=](vtarget::Options& o) { Nack(o, eepromRow, 5); }}));
    add("nack_config_row_once",
        {.fault = [=](vtarget::Options& o) { Nack(o, configRow, 1); }});
    add("nack_config_row_5_times",
        rowFails(config0,
                 {.fault = [=](vtarget::Options& o) { Nack(o, configRow, 5); }}));
    add("nack_last_config_row_5_times",
        rowFails(lastConfig, {.fault = [=](vtarget::Options& o) {
                                Nack(o, lastConfigRow, 5);
                              }}));
    add("every_ack_dropped",
        rowFails(0, {.fault = [](vtarget::Options& o) { o.faults.dropAck = 1.0; },
                     .allowanceMs = kRowFailMs}));
    add("some_acks_dropped", {.fault = [](vtarget::Options& o) {
                                o.faults.dropAck = 0.3;
                                o.faults.seed = 7;
                              }});
    add("garbage_before_every_ack",
        {.fault = [](vtarget::Options& o) { o.faults.garbageBeforeAck = 1.0; }});
    add("replies_in_pieces",
        {.fault = [](vtarget::Options& o) { o.faults.splitReplyMs = 15; },
         .allowanceMs = 5 * 150});
    // Pieces 40 ms apart may end after the 50 ms window: such a try fails
    // and the next waits until the pieces have stopped coming.
    add("replies_in_slow_pieces",
        {.fault = [](vtarget::Options& o) { o.faults.splitReplyMs = 40; },
         .allowanceMs = 5 * (150 + 170) + 5 * 120});
    add("noise_before_announce",
        {.fault = [](vtarget::Options& o) { o.faults.noiseBeforeAnnounce = 4; }});
    add("unknown_device_id",
        {.fault = [](vtarget::Options& o) { o.faults.unknownId = true; },
         .outcome = kFailed,
         .errors = {"[Error] : Device ID not Found!!\r\n"},
         .boxes = {"Error|Device ID not Found!!"},
         .lastLog = ""});
    add("never_reset",
        {.fault = [](vtarget::Options& o) { o.noReset = true; },
         .outcome = kFailed,
         .errors = {"[Error] : Found not target device !!\r\n"},
         .boxes = {"Error|Found not target device !!"},
         .lastLog = "",
         .allowanceMs = 10100});
    add("hang_up_mid_programming",
        rowFails(eeprom, {.fault = [](vtarget::Options& o) {
                            o.faults.hangUpAfterRows = 2;
                          },
                          .allowanceMs = kRowFailMs}));
    add("hang_up_at_first_row",
        rowFails(0, {.fault = [](vtarget::Options& o) {
                       o.faults.hangUpAfterRows = 0;
                     },
                     .allowanceMs = kRowFailMs}));
    add("echo_clean", {.signalType = 1,
                       .fault = [](vtarget::Options& o) { o.echo = true; }});
    add("echo_nack_and_garbage", {.signalType = 1,
                                  .fault =
                                      [](vtarget::Options& o) {
                                        o.echo = true;
                                        Nack(o, 2, 3);
                                        o.faults.garbageBeforeAck = 0.5;
                                      },
                                  .allowanceMs = 3 * 120});
    add("echo_nack_5_times", rowFails(row2, {.signalType = 1,
                                             .fault = [](vtarget::Options& o) {
                                               o.echo = true;
                                               Nack(o, 2, 5);
                                             }}));
    add("echo_replies_in_pieces", {.signalType = 1,
                                   .fault =
                                       [](vtarget::Options& o) {
                                         o.echo = true;
                                         o.faults.splitReplyMs = 10;
                                       },
                                   .allowanceMs = 5 * 250});
    add("echo_hang_up_mid_programming",
        rowFails(row2, {.signalType = 1,
                        .fault =
                            [](vtarget::Options& o) {
                              o.echo = true;
                              o.faults.hangUpAfterRows = 1;
                            },
                        .allowanceMs = kRowFailMs + 5 * 2 * 120}));
    // A stray byte just before a reply makes it one byte long: that try
    // fails and the next takes the reply. Before every try's reply the
    // request fails as a silent target's would.
    add("stray_byte_before_id_reply",
        {.fault = [](vtarget::Options& o) { Stray(o, 0x09, 1); },
         .allowanceMs = 400});
    add("stray_byte_before_every_id_reply",
        {.fault = [](vtarget::Options& o) { Stray(o, 0x09, 5); },
         .outcome = kFailed,
         .errors = {"[Error] : Found not target device ID!!\r\n"},
         .boxes = {"Error|Found not target device ID!!"},
         .lastLog = "",
         .allowanceMs = 2000});
    add("stray_byte_before_version_reply",
        {.fault = [](vtarget::Options& o) { Stray(o, 0x10, 1); },
         .allowanceMs = 400});
    // Replies that come late and in pieces, after their windows: their
    // leftovers are never taken for the start of a later reply.
    add("late_id_reply",
        {.fault = [](vtarget::Options& o) { Late(o, 0x09, 150); },
         .outcome = kFailed,
         .errors = {"[Error] : Found not target device ID!!\r\n"},
         .boxes = {"Error|Found not target device ID!!"},
         .lastLog = "",
         .allowanceMs = 5000});
    if (!sam) {
      add("stray_byte_before_addresses_reply",
          {.fault = [](vtarget::Options& o) { Stray(o, 0x11, 1); },
           .allowanceMs = 400});
      add("stray_byte_before_read_reply",
          {.fault = [](vtarget::Options& o) { Stray(o, 0x02, 1); },
           .allowanceMs = 400});
      add("stray_byte_before_every_read_reply",
          {.fault = [](vtarget::Options& o) { Stray(o, 0x02, 5); },
           .outcome = kFailed,
           .errors = {"[Error] : Flash Reading TimeOut!!\r\n"},
           .lastLog = "Hex File Parse Success \r\n",
           .allowanceMs = 5000});
      add("late_addresses_reply",
          {.fault = [](vtarget::Options& o) { Late(o, 0x11, 150); },
           .allowanceMs = 60000});
      add("late_read_reply",
          {.fault = [](vtarget::Options& o) { Late(o, 0x02, 400); },
           .outcome = kFailed,
           .errors = {"[Error] : Flash Reading TimeOut!!\r\n"},
           .lastLog = "Hex File Parse Success \r\n",
           .allowanceMs = 5 * (1000 + 1000 + 1 + 5)});
      add("erased_reset_vector",
          {.fault =
               [](vtarget::Options& o) { o.faults.erasedResetVector = true; },
           .outcome = kFailed,
           .errors = {"[Error] : The reset vector read from the target is not "
                      "a GOTO instruction!!\r\n"},
           .lastLog = "Hex File Parse Success \r\n",
           .erasedVector = true,
           .allowanceMs = 5000});
    } else {
      add("late_version_reply",
          {.fault = [](vtarget::Options& o) { Late(o, 0x10, 150); },
           .allowanceMs = 60000});
    }
    if (!sam) {
      // The S3F8 family reads nothing back and asks for no versions.
      add("short_flash_read",
          {.fault = [](vtarget::Options& o) { o.faults.shortRead = 100; },
           .outcome = kFailed,
           .errors = {"[Error] : Flash Reading TimeOut!!\r\n"},
           .lastLog = "Hex File Parse Success \r\n",
           .allowanceMs = 5 * (1000 + 1 + 5)});
      // The bootloader pass fails at its read-back: the job ends there,
      // without a second pass.
      add("silence_after_id",
          {.fault =
               [](vtarget::Options& o) {
                 o.faults.noVersionReply = true;
                 o.answerAddresses = false;
                 o.faults.shortRead = 0;
               },
           .outcome = kFailed,
           .errors = {"[Error] : Flash Reading TimeOut!!\r\n",
                      "[Error] : BootLoader Update Fail. Download Process Stop! "
                      "\r\n"},
           .boxes = {kUnknownProductBox, kBootBox,
                     "Error|BootLoader Update Fail. \r\nDownload Process Stop!"},
           .lastLog = "Hex File Parse Success \r\n",
           .allowanceMs = 60000});
    }
  }
  return c;
}

class FaultMatrix : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv_faults_XXXXXX";
    dir_ = mkdtemp(tmpl);
    picBin_ = Bin("pic.bin", PicImage());
    samBin_ = Bin("sam.bin", SamImage());
    // The clean runs against which every fault's cost is measured.
    for (bool sam : {false, true}) {
      for (int signal : {0, 1}) {
        vtarget::Options o = Target(sam);
        o.echo = signal == 1;
        baselineMs_[sam][signal] = RunJob(o, sam ? samBin_ : picBin_, signal).elapsedMs;
      }
    }
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static std::string Bin(const std::string& name, const std::string& text) {
    std::vector<uint8_t> out(text.size());
    ScrambleBytes(reinterpret_cast<const uint8_t*>(text.data()), out.data(),
                  text.size());
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()),
               static_cast<std::streamsize>(out.size()));
    return p;
  }

  static vtarget::Options Target(bool sam) {
    vtarget::Options o;
    if (sam) {
      EXPECT_TRUE(vtarget::SelectDevice(o, "S3F828B"));
    }
    o.productCode = 13500;
    o.appVersion = 2400;
    o.bootVersion = 2500;
    o.resetDelayMs = 1000;
    return o;
  }

  static std::string dir_, picBin_, samBin_;
  static uint64_t baselineMs_[2][2];
};

std::string FaultMatrix::dir_, FaultMatrix::picBin_, FaultMatrix::samBin_;
uint64_t FaultMatrix::baselineMs_[2][2];

TEST_P(FaultMatrix, EndsWithItsMessagesAndResult) {
  const Case& c = GetParam();
  vtarget::Options options = Target(c.sam);
  c.fault(options);
  const Result r = RunJob(options, c.sam ? samBin_ : picBin_, c.signalType);

  // The fault was played.
  if (options.faults.nackRow > 0) {
    EXPECT_EQ(r.stats.nacks, options.faults.nackTimes);
  }
  if (options.faults.dropAck > 0) {
    EXPECT_GT(r.stats.droppedAcks, 0);
  }

  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.errors, c.errors);
  EXPECT_EQ(r.boxes, c.boxes);
  // A job that ends after the handshake without programming closes with
  // the note on what the target holds; the job's own lines come before it.
  std::vector<std::string> logs = r.logs;
  const bool noted = !logs.empty() && (logs.back() == kTargetIncompleteNote ||
                                       logs.back() == kTargetWaitingNote);
  if (c.outcome == kProgrammed) {
    EXPECT_FALSE(noted);
  }
  if (noted) logs.pop_back();
  // Every job closes with the trace that ties its records to the file and
  // the unit, and says how it ended.
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().rfind("Unit Trace : ", 0), 0u) << logs.back();
  const std::string ended = r.outcome == kProgrammed ? ", programmed \r\n"
                            : r.outcome == DownloadOutcome::Stopped
                                ? ", stopped \r\n"
                                : ", failed \r\n";
  EXPECT_TRUE(logs.back().ends_with(ended)) << logs.back();
  logs.pop_back();
  if (*c.lastLog != '\0') {
    EXPECT_EQ(noted, c.outcome != kProgrammed);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), c.lastLog);
  }
  const bool done = std::find(r.status.begin(), r.status.end(),
                              "[Message] : Successfully Done !!\r\n") !=
                    r.status.end();
  EXPECT_EQ(done, c.outcome == kProgrammed);

  // A restart byte only after success, exactly once.
  EXPECT_EQ(SentRestart(r.wire), c.outcome == kProgrammed);
  EXPECT_EQ(r.stats.restarts, c.outcome == kProgrammed ? 1 : 0);
  if (c.failingRowAttempts > 0) {
    std::vector<uint8_t> first;
    EXPECT_EQ(AttemptsOfFailingRow(r.wire, &first), c.failingRowAttempts)
        << "something other than the failing row was sent after it";
  }

  // Within the protocol's own windows: a clean run's time, plus what this
  // fault may cost (each withheld ACK one 500 ms window and a resend, each
  // NACK a 5 ms pause and a resend, which puts the row on the wire again,
  // at most a program row's 1540 / 131 bytes at 115200, and on one wire
  // costs two 100 ms echo pauses and the turnaround), and no more.
  const uint64_t rowWireMs = c.sam ? 12 : 134;
  const uint64_t resendMs =
      (c.signalType == 1 ? 2 * (100 + 20) + 10 : 10) + rowWireMs;
  const uint64_t bound = baselineMs_[c.sam][c.signalType] + c.allowanceMs +
                         (510 + resendMs) * r.stats.droppedAcks +
                         resendMs * r.stats.nacks + 20;
  EXPECT_LE(r.elapsedMs, bound) << "baseline "
                                << baselineMs_[c.sam][c.signalType];

  EXPECT_TRUE(r.portReleased);
  EXPECT_TRUE(r.nextDownloadOpened);

  // Row 0 holds the target's own reset vector, whatever the line did; the
  // image's never reaches the unit.
  if (!c.sam) {
    using I = std::array<uint8_t, 3>;
    const I erased = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(r.vector0, c.erasedVector ? erased : I({0x00, 0x02, 0x04}));
    EXPECT_EQ(r.vector1, c.erasedVector ? erased : I({0x00, 0x00, 0x00}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothFamilies, FaultMatrix, ::testing::ValuesIn(Cases()),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.sam ? "S3F8_" : "PIC_") + info.param.name;
    });

}  // namespace
