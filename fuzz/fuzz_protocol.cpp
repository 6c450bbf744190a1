// libFuzzer target: arbitrary target replies, with arbitrary timing, played
// against the host's side of the bootloader conversation: the handshake,
// the version and version-address requests, reading the reset vector, and
// programming (both families), alone or as one whole session.
//
// Input layout:
//   byte 0   the operation (see kOps)
//   byte 1   channel quirks: bits 0..4 make FlushRx fail from that call on
//            (0: never); bits 5..6 cap every Receive at 1, 3 or 7 bytes;
//            bit 7 makes every third Receive hand over nothing
//   rest     reply chunks. One chunk goes on the line at the start, then one
//            per Send. A chunk is a header byte h:
//              bits 0..5  delay after now, in steps of 20 ms (0..1260 ms)
//              bit 6      fill: the next two bytes are a count c and a value
//                         v, giving 8 * c bytes of v (up to 2040 bytes, so
//                         the 1536-byte flash reply is within reach)
//              bit 7      chain: the following chunk goes out at the same
//                         time as this one
//            then (without fill) a length n and n bytes.
//
// What must hold for every input (a violation aborts, so libFuzzer keeps the
// input): no crash, no sanitizer report, no Receive asking for more than the
// operation's largest reply, every operation ends within its bounded number
// of sends and its bounded time on the fake clock, a result that agrees with
// the status lines, and no restart byte after a failed programming run.
//
// The replay test (tests/download/protocol_replay_test.cpp) compiles this
// file with QV_PROTOCOL_NO_MAIN and reports violations instead of aborting.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "download/handshake.h"
#include "fakes.h"
#include "hex_text.h"
#include "target/device_table.h"
#include "target/pic/pic_programmer.h"
#include "target/sam/sam_programmer.h"

#ifndef QV_PROTOCOL_CHECK
#define QV_PROTOCOL_CHECK(cond, what) \
  do {                                \
    if (!(cond)) {                    \
      std::fprintf(stderr, "violated: %s\n", what); \
      std::abort();                   \
    }                                 \
  } while (0)
#endif

namespace protocol_fuzz {

// The chunks of the input, handed out one per Send.
class ReplyScript {
 public:
  ReplyScript(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Puts the next chunk (and the ones chained to it) on the line.
  void Next(ScriptedChannel& channel) {
    bool chain = true;
    while (chain && pos_ < size_) {
      const uint8_t h = data_[pos_++];
      const uint32_t delay = (h & 0x3Fu) * 20u;
      chain = (h & 0x80u) != 0;
      std::vector<uint8_t> bytes;
      if ((h & 0x40u) != 0) {
        if (pos_ + 2 > size_) {
          pos_ = size_;
          return;
        }
        const size_t count = 8u * data_[pos_];
        bytes.assign(count, data_[pos_ + 1]);
        pos_ += 2;
      } else {
        if (pos_ >= size_) return;
        size_t n = data_[pos_++];
        if (n > size_ - pos_) n = size_ - pos_;
        bytes.assign(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
      }
      injected += bytes.size();
      if (!bytes.empty()) channel.Inject(bytes, delay);
    }
  }

  size_t injected = 0;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The channel the code under test sees: the scripted line with the quirks
// of byte 1, and a record of how it was used.
class FuzzChannel final : public CCommChannel {
 public:
  FuzzChannel(FakeClock& clock, ReplyScript& script, uint8_t quirks)
      : line(clock), script_(script) {
    line.failFlushRxFrom = quirks & 0x1F;
    static const int kCaps[4] = {0, 1, 3, 7};
    receiveCap_ = kCaps[(quirks >> 5) & 3];
    starveEveryThird_ = (quirks & 0x80) != 0;
    line.onSend = [this](const std::vector<uint8_t>&, ScriptedChannel& c) {
      script_.Next(c);
    };
  }
  int Open(int baud, int signalType) override {
    return line.Open(baud, signalType);
  }
  void Close() override { line.Close(); }
  bool FlushTx() override { return line.FlushTx(); }
  bool FlushRx() override { return line.FlushRx(); }
  int Send(const uint8_t* data, int count) override {
    return line.Send(data, count);
  }
  int Receive(uint8_t* buffer, int size) override {
    if (size > largestReceive) largestReceive = size;
    ++receives;
    if (starveEveryThird_ && receives % 3 == 0) return 0;
    if (receiveCap_ > 0 && size > receiveCap_) size = receiveCap_;
    const int n = line.Receive(buffer, size);
    received += static_cast<size_t>(n);
    return n;
  }
  int BytesAvailable() override { return line.BytesAvailable(); }

  ScriptedChannel line;
  int largestReceive = 0;
  int receives = 0;
  size_t received = 0;

 private:
  ReplyScript& script_;
  int receiveCap_ = 0;
  bool starveEveryThird_ = false;
};


// A small PIC image: program row 0, the row holding 0xC00, one EEPROM word
// and configuration register 0 (the other registers go out erased).
const std::string& PicImage() {
  static const std::string hex = [] {
    std::string h = HexRecord(4, 0, {0, 0});
    h += HexRecord(0, 0, {0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
    h += HexRecord(0, 0x1800, {0xBC, 0x34, 0x00, 0x00, 0x60, 0x09, 0x00, 0x00});
    h += HexRecord(4, 0, {0x00, 0xFF});
    h += HexRecord(0, 0xE000, {0x34, 0x12, 0x00, 0x00});
    h += HexRecord(4, 0, {0x01, 0xF0});
    h += HexRecord(0, 0, {0xAB, 0xCD, 0x00, 0x00});
    h += HexRecord(1, 0, {});
    return h;
  }();
  return hex;
}

// A small S3F8 image: two flash rows, one EEPROM row, two fuse rows.
const std::string& SamImage() {
  static const std::string hex = [] {
    std::string h = HexRecord(0, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    h += HexRecord(0, 0x0100, {9, 10, 11, 12});
    h += HexRecord(4, 0, {0x00, 0x01});
    h += HexRecord(0, 0x0085, {0x5A, 0xA5});
    h += HexRecord(4, 0, {0x00, 0x02});
    h += HexRecord(0, 0x0000, {0xF0, 0xF1, 0xF2, 0xF3, 0xF4});
    h += HexRecord(1, 0, {});
    return h;
  }();
  return hex;
}

// Rows ProgramTarget will put on the line (PIC: configuration rows are sent
// even without data; dsPIC30F register 7 is not).
int RowsToSend(const CProgramer& p) {
  int n = 0;
  for (const auto& row : p.memory) {
    if (row == nullptr) continue;
    if (row->empty == 0 || (dynamic_cast<const CMemoryPIC*>(row.get()) &&
                            row->rowKind == kRowConfig &&
                            !(row->family == 0 && row->rowIndex == 7))) {
      ++n;
    }
  }
  return n;
}

// Worst cases of the protocol's own windows, with a little slack for the
// 1 ms poll steps. Times in ms on the fake clock. Each try of a request with
// a reply of a fixed size first waits up to 1 s for a quiet line, and a
// complete reply is watched for a while after it (100 ms after the ID and
// the 12-byte replies, 50 ms after a read).
constexpr uint64_t kHandshakeMs =
    10000 + 5 + 100 + 5 * (1000 + 50 + 100) + 100 + 50;
constexpr uint64_t kTwelveByteMs = 100 + 5 * (1000 + 50 + 100) + 100 + 100 + 10;
constexpr uint64_t kReadDataMs = 100 + 5 * (1000 + 1000 + 1 + 5) + 50 + 10;
constexpr uint64_t kRowMs = 5 * (500 + 2 + 5);

// Keeps the status lines; progress reports (one every 5 ms while the
// handshake waits) are only counted.
class LeanSink final : public StatusSink {
 public:
  void StatusLine(const std::string& t) override { lines.push_back(t); }
  void Progress(int, const std::string&) override { ++progress; }
  void LogLine(const std::string&) override {}
  void DisplayOnly(const std::string&) override {}
  bool HasStatus(const std::string& t) const {
    for (const auto& l : lines)
      if (l == t) return true;
    return false;
  }
  std::vector<std::string> lines;
  int progress = 0;
};

struct Step {
  uint64_t ms;  // fake time it took
  size_t sends;
};

class Session {
 public:
  Session(FakeClock& clock, ScriptedPrompt& prompt, const uint8_t* data,
          size_t size, uint8_t quirks)
      : clock(clock),
        prompt(prompt),
        script(data, size),
        channel(clock, script, quirks) {
    clock.now = 1000;
    clock.slept = 0;
    prompt.boxes.clear();
  }

  // Everything an operation did since the last Mark().
  Step Mark() {
    const Step s{clock.slept - lastSlept_, channel.line.sends.size() - lastSends_};
    lastSlept_ = clock.slept;
    lastSends_ = channel.line.sends.size();
    return s;
  }

  // Hands a programmer to this session's channel and sink.
  template <class P>
  P& Use(P& p) {
    p.channel = &channel;
    p.statusSink = &sink;
    return p;
  }

  FakeClock& clock;
  ScriptedPrompt& prompt;
  LeanSink sink;
  ReplyScript script;
  FuzzChannel channel;

 private:
  uint64_t lastSlept_ = 0;
  size_t lastSends_ = 0;
};

// What an input achieved, for the replay test's own checks.
struct Outcome {
  bool identified = false;
  bool programmed = false;
};

bool Handshake(Session& s) {
  CProgramerPIC holder(&s.channel, s.clock, s.prompt);
  holder.statusSink = &s.sink;
  DeviceEntry device{};
  const bool found = IdentifyTarget(holder, device);
  const Step step = s.Mark();
  QV_PROTOCOL_CHECK(step.ms <= kHandshakeMs, "handshake within 10 s + ID tries");
  QV_PROTOCOL_CHECK(step.sends <= 6, "handshake: 0x0A and at most 5 ID requests");
  QV_PROTOCOL_CHECK(found == (device.name != nullptr),
                    "handshake result matches the device row");
  QV_PROTOCOL_CHECK(s.channel.largestReceive <= 8, "ID reply is 8 bytes");
  return found;
}

void Versions(Session& s, CProgramer& p, bool pic) {
  VersionInfo info;
  int flag = 7;
  const int got = p.ReadTargetVersion(&info, &flag);
  Step step = s.Mark();
  QV_PROTOCOL_CHECK(got == 0 || got == 1, "version read result 0 / 1");
  QV_PROTOCOL_CHECK(step.ms <= kTwelveByteMs, "version read time bound");
  QV_PROTOCOL_CHECK(step.sends <= 5, "version read: at most 5 requests");
  if (!pic) QV_PROTOCOL_CHECK(flag == 7, "S3F8 never writes the version flag");
  if (pic && got == 1) QV_PROTOCOL_CHECK(flag == 0 || flag == 1, "flag 0 / 1");
  if (!pic) return;
  VersionAddresses addresses;
  const int a = p.ReadVersionAddresses(&addresses);
  step = s.Mark();
  QV_PROTOCOL_CHECK(a == 0 || a == 1, "address read result 0 / 1");
  QV_PROTOCOL_CHECK(step.ms <= kTwelveByteMs, "address read time bound");
  QV_PROTOCOL_CHECK(step.sends <= 5, "address read: at most 5 requests");
}

bool ReadData(Session& s, CProgramer& p) {
  const int got = p.ReadTargetData();
  const Step step = s.Mark();
  QV_PROTOCOL_CHECK(got == 0 || got == 1, "read result 0 / 1");
  QV_PROTOCOL_CHECK(step.ms <= kReadDataMs, "read time bound");
  QV_PROTOCOL_CHECK(step.sends <= 5, "read: at most 5 requests");
  QV_PROTOCOL_CHECK(
      got == 1 || s.sink.HasStatus("[Error] : Flash Reading TimeOut!!\r\n"),
      "a failed read is reported");
  return got == 1;
}

bool Program(Session& s, CProgramer& p) {
  const int rows = RowsToSend(p);
  const size_t sendsBefore = s.channel.line.sends.size();
  const bool ok = p.ProgramTarget();
  const Step step = s.Mark();
  QV_PROTOCOL_CHECK(step.ms <= static_cast<uint64_t>(rows) * kRowMs + 10,
                    "programming time bound");
  QV_PROTOCOL_CHECK(step.sends <= static_cast<size_t>(rows) * 5 * 2 + 1,
                    "programming: at most 5 attempts a row");
  QV_PROTOCOL_CHECK(ok == s.sink.HasStatus("[Message] : Successfully Done !!\r\n"),
                    "success is reported exactly when programming succeeded");
  // The restart byte goes out once, last, and only after success.
  int restarts = 0;
  const auto& sends = s.channel.line.sends;
  for (size_t i = sendsBefore; i < sends.size(); ++i) {
    if (sends[i].size() == 1 && sends[i][0] == 0x08) ++restarts;
  }
  QV_PROTOCOL_CHECK(restarts == (ok ? 1 : 0), "restart only after success");
  if (ok) {
    QV_PROTOCOL_CHECK(sends.back() == std::vector<uint8_t>{0x08},
                      "restart is the last byte sent");
  }
  return ok;
}

void Prepare(CProgramer& p, int family, const std::string& hex) {
  p.CreateMemory(family);
  const int parsed = p.ReadHexBuffer(hex.data(), static_cast<int>(hex.size()));
  QV_PROTOCOL_CHECK(parsed == 1, "the fixed image parses");
  for (auto& row : p.memory) row->PackRow();
}

// Building a row table costs far more than a whole exchange, so the
// programmers with their parsed images are made once and handed to each
// input. Only ReadTargetData changes a table (row 0 receives the target's
// reset vector); Fresh() puts row 0 back as parsed.
struct Prepared {
  Prepared()
      : pic33(nullptr, clock, prompt),
        pic30(nullptr, clock, prompt),
        sam(nullptr, clock, prompt) {
    Prepare(pic33, kFamilyDsPic33F, PicImage());
    Prepare(pic30, kFamilyDsPic30F, PicImage());
    Prepare(sam, kFamilyS3F828B, SamImage());
    row0 = *static_cast<CMemoryPIC*>(pic33.memory[0].get());
  }
  CProgramerPIC& Fresh33() {
    auto* r = static_cast<CMemoryPIC*>(pic33.memory[0].get());
    std::copy(row0.units.begin(), row0.units.end(), r->Units());
    std::copy(row0.block.get(), row0.block.get() + row0.blockSize, r->Block());
    r->empty = row0.empty;
    return pic33;
  }
  struct Row0 {
    Row0() = default;
    Row0& operator=(CMemoryPIC& m) {
      units.resize(static_cast<size_t>(m.unitCount));
      for (int i = 0; i < m.unitCount; ++i) units[static_cast<size_t>(i)] = m.Unit(i);
      blockSize = m.blockSize;
      block.reset(new uint8_t[blockSize]);
      std::copy(m.Block(), m.Block() + blockSize, block.get());
      empty = m.empty;
      return *this;
    }
    std::vector<uint16_t> units;
    std::unique_ptr<uint8_t[]> block;
    int blockSize = 0;
    int empty = 1;
  };
  FakeClock clock;
  ScriptedPrompt prompt;
  CProgramerPIC pic33, pic30;
  CProgramerSAM sam;
  Row0 row0;
};

// Runs one input; returns normally when every check held.
Outcome RunOne(const uint8_t* data, size_t size) {
  Outcome result;
  if (size < 2) return result;
  static Prepared* prepared = new Prepared;  // kept for the process's life
  const uint8_t op = data[0] % 9;
  Session s(prepared->clock, prepared->prompt, data + 2, size - 2, data[1]);
  s.script.Next(s.channel.line);  // what is on the line before anything is sent

  // The version requests need no row table; a bare programmer serves.
  CProgramerPIC barePic(nullptr, prepared->clock, prepared->prompt);
  CProgramerSAM bareSam(nullptr, prepared->clock, prepared->prompt);
  switch (op) {
    case 0:
      result.identified = Handshake(s);
      break;
    case 1:
      Versions(s, s.Use(barePic), true);
      break;
    case 2:
      Versions(s, s.Use(bareSam), false);
      break;
    case 3:
      ReadData(s, s.Use(prepared->Fresh33()));
      break;
    case 4:
      result.programmed = Program(s, s.Use(prepared->Fresh33()));
      break;
    case 5:
      result.programmed = Program(s, s.Use(prepared->pic30));
      break;
    case 6: {
      CProgramerSAM& p = s.Use(prepared->sam);
      QV_PROTOCOL_CHECK(p.ReadTargetData() == 1, "S3F8 read always succeeds");
      s.Mark();
      result.programmed = Program(s, p);
      break;
    }
    case 7: {
      // A whole PIC session on one line, in the job's order.
      result.identified = Handshake(s);
      if (!result.identified) break;
      Versions(s, s.Use(barePic), true);
      CProgramerPIC& p = s.Use(prepared->Fresh33());
      if (ReadData(s, p)) result.programmed = Program(s, p);
      break;
    }
    case 8: {
      result.identified = Handshake(s);
      if (!result.identified) break;
      CProgramerSAM& p = s.Use(prepared->sam);
      p.ReadTargetData();
      s.Mark();
      result.programmed = Program(s, p);
      break;
    }
  }
  // Nothing is received that was never sent, and every Receive stayed
  // within the largest reply of the protocol.
  QV_PROTOCOL_CHECK(s.channel.received <= s.script.injected,
                    "received only what the target sent");
  QV_PROTOCOL_CHECK(s.channel.largestReceive <= 1536,
                    "no Receive larger than the flash reply");
  if (op == 4 || op == 5 || op == 6) {
    QV_PROTOCOL_CHECK(s.channel.largestReceive <= 1,
                      "acknowledgements are read one byte at a time");
  }
  if (op == 1 || op == 2) {
    QV_PROTOCOL_CHECK(s.channel.largestReceive <= 12, "version reply is 12 bytes");
  }
  return result;
}

}  // namespace protocol_fuzz

#ifndef QV_PROTOCOL_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  protocol_fuzz::RunOne(data, size);
  return 0;
}
#endif
