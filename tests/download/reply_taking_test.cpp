// How replies and acknowledgements are taken off a line that adds, splits
// or delays bytes: a stray byte after a request, a reply that comes late and
// in pieces, a reset vector that is no GOTO, an acknowledgement that belongs
// to an earlier copy of a row, and rows at slow rates whose answers come
// long after the send returned. On fake clocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "download/download_job.h"
#include "download/firmware_file.h"
#include "download/handshake.h"
#include "fakes.h"
#include "hex_text.h"
#include "inprocess_channel.h"
#include "options.h"
#include "sample_images.h"
#include "target.h"
#include "target/ack_wait.h"
#include "target/fixed_reply.h"
#include "target/pic/pic_programmer.h"
#include "target/sam/sam_programmer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- replies of a fixed size -----------------------------------------------

// One kind of request with its reply as a good target gives it, and the
// step that asks for it; the step's result is "" when it failed, else what
// it decoded.
struct Kind {
  const char* name;
  uint8_t request;
  Bytes reply;
  uint32_t windowMs;  // the step's reply window at 115200
  std::function<std::string(ScriptedChannel&, FakeClock&)> run;
};

std::string Pic(ScriptedChannel& ch, FakeClock& clock,
                const std::function<std::string(CProgramerPIC&)>& step) {
  ScriptedPrompt prompt;
  CProgramerPIC p(&ch, clock, prompt);
  p.baudRate = 115200;
  return step(p);
}

Bytes ReadReply() {
  Bytes r(1536, 0xFF);
  const Bytes vector = {0x04, 0x02, 0x00, 0x00, 0x00, 0x00};  // GOTO 0x200
  std::copy(vector.begin(), vector.end(), r.begin());
  return r;
}

std::vector<Kind> Kinds() {
  return {
      {"device ID", 0x09, {0xFF, 0x00, 0, 0, 0, 0x30, 0, 0}, 50,
       [](ScriptedChannel& ch, FakeClock& clock) {
         ch.Inject({0x0A}, 0);
         return Pic(ch, clock, [](CProgramerPIC& p) {
           DeviceEntry d{};
           if (!IdentifyTarget(p, d)) return std::string();
           return std::string(d.name);
         });
       }},
      {"PIC version", 0x10,
       {0xBC, 0x34, 0, 0, 0x60, 0x09, 0, 0, 0xC4, 0x09, 0, 0}, 50,
       [](ScriptedChannel& ch, FakeClock& clock) {
         return Pic(ch, clock, [](CProgramerPIC& p) {
           VersionInfo v;
           int flag = 0;
           if (p.ReadTargetVersion(&v, &flag) != 1) return std::string();
           return v.productCodeText + " " + v.appVersionText + " " +
                  v.bootVersionText + " " + std::to_string(flag);
         });
       }},
      {"PIC version addresses", 0x11,
       {0x00, 0x0C, 0, 0, 0x02, 0x0C, 0, 0, 0xFE, 0x0B, 0, 0}, 50,
       [](ScriptedChannel& ch, FakeClock& clock) {
         return Pic(ch, clock, [](CProgramerPIC& p) {
           VersionAddresses a;
           if (p.ReadVersionAddresses(&a) != 1) return std::string();
           return std::to_string(a.productCodeAddress) + " " +
                  std::to_string(a.appVersionAddress) + " " +
                  std::to_string(a.auxAddress);
         });
       }},
      {"S3F8 version", 0x10,
       {0x34, 0xBC, 0, 0, 0x09, 0x60, 0, 0, 0x09, 0xC4, 0, 0}, 50,
       [](ScriptedChannel& ch, FakeClock& clock) {
         ScriptedPrompt prompt;
         CProgramerSAM p(&ch, clock, prompt);
         p.baudRate = 115200;
         VersionInfo v;
         int flag = 0;
         if (p.ReadTargetVersion(&v, &flag) != 1) return std::string();
         return v.productCodeText + " " + v.appVersionText + " " +
                v.bootVersionText;
       }},
      {"reset vector read", 0x02, ReadReply(), 1000,
       [](ScriptedChannel& ch, FakeClock& clock) {
         return Pic(ch, clock, [](CProgramerPIC& p) {
           p.CreateMemory(kFamilyDsPic33F);
           if (p.ReadTargetData() != 1) return std::string();
           std::string units;
           for (int k = 0; k < 4; ++k)
             units += std::to_string(p.memory[0]->Unit(k)) + " ";
           return units;
         });
       }},
  };
}

enum class Fault { None, StrayOnce, StrayAlways, LateSplit };

struct Outcome {
  std::string result;
  int requests = 0;
};

// The target answers every request of the kind as `fault` says.
Outcome Play(const Kind& k, Fault fault) {
  FakeClock clock;
  ScriptedChannel ch(clock);
  Outcome run;
  ch.onSend = [&](const Bytes& sent, ScriptedChannel& line) {
    if (sent.empty() || sent[0] != k.request) return;
    ++run.requests;
    switch (fault) {
      case Fault::None:
        line.Inject(k.reply, 0);
        break;
      case Fault::StrayOnce:
      case Fault::StrayAlways:
        if (fault == Fault::StrayAlways || run.requests == 1)
          line.Inject({0x04}, 0);
        line.Inject(k.reply, 0);
        break;
      case Fault::LateSplit:
        // Five bytes soon after the window has closed, the rest much
        // later, after the next try has begun.
        line.Inject(Bytes(k.reply.begin(), k.reply.begin() + 5),
                    k.windowMs + 10);
        line.Inject(Bytes(k.reply.begin() + 5, k.reply.end()),
                    k.windowMs + 350);
        break;
    }
  };
  run.result = k.run(ch, clock);
  return run;
}

TEST(FixedReplies, NeitherAStrayByteNorALateSplitReplyPassesForTheReply) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    const Outcome clean = Play(k, Fault::None);
    ASSERT_NE(clean.result, "");
    EXPECT_EQ(clean.requests, 1);

    // The reply one byte long: misaligned, asked again.
    const Outcome once = Play(k, Fault::StrayOnce);
    EXPECT_EQ(once.result, clean.result);
    EXPECT_EQ(once.requests, 2);

    const Outcome always = Play(k, Fault::StrayAlways);
    EXPECT_EQ(always.result, "");
    EXPECT_EQ(always.requests, 5);

    // Whatever the tries make of the pieces, nothing else is decoded.
    const Outcome late = Play(k, Fault::LateSplit);
    if (!late.result.empty()) {
      EXPECT_EQ(late.result, clean.result);
    }
  }
}

TEST(FixedReplies, AReplyInPiecesWithinItsWindowIsTaken) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    FakeClock clock;
    ScriptedChannel ch(clock);
    int requests = 0;
    ch.onSend = [&](const Bytes& sent, ScriptedChannel& line) {
      if (sent.empty() || sent[0] != k.request) return;
      ++requests;
      const size_t third = k.reply.size() / 3;
      line.Inject(Bytes(k.reply.begin(), k.reply.begin() + third), 5);
      line.Inject(Bytes(k.reply.begin() + third, k.reply.begin() + 2 * third),
                  k.windowMs / 2);
      line.Inject(Bytes(k.reply.begin() + 2 * third, k.reply.end()),
                  k.windowMs - 1);
    };
    EXPECT_NE(k.run(ch, clock), "");
    EXPECT_EQ(requests, 1);
  }
}

TEST(FixedReplies, TheResetVectorMustBeAGoto) {
  struct Case {
    Bytes vector;  // r0 .. r5 as read
    bool isGoto;
  };
  const std::vector<Case> cases = {
      {{0x04, 0x02, 0x00, 0x00, 0x00, 0x00}, true},
      {{0x04, 0xFF, 0xFE, 0x00, 0x00, 0x7F}, true},
      {{0x05, 0x02, 0x00, 0x00, 0x00, 0x00}, false},  // not the GOTO opcode
      {{0x04, 0x02, 0x01, 0x00, 0x00, 0x00}, false},  // odd target address
      {{0x04, 0x02, 0x00, 0x01, 0x00, 0x00}, false},  // second word's upper
      {{0x04, 0x02, 0x00, 0x00, 0x01, 0x00}, false},  // and middle byte
      {{0x04, 0x02, 0x00, 0x00, 0x00, 0x80}, false},  // address too high
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},  // erased
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsGotoInstruction(c.vector.data()), c.isGoto);
    FakeClock clock;
    ScriptedChannel ch(clock);
    ScriptedPrompt prompt;
    RecordingSink sink;
    CProgramerPIC p(&ch, clock, prompt);
    p.statusSink = &sink;
    p.CreateMemory(kFamilyDsPic33F);
    int reads = 0;
    ch.onSend = [&](const Bytes& sent, ScriptedChannel& line) {
      if (sent.empty() || sent[0] != 0x02) return;
      ++reads;
      Bytes reply = ReadReply();
      std::copy(c.vector.begin(), c.vector.end(), reply.begin());
      line.Inject(reply, 0);
    };
    EXPECT_EQ(p.ReadTargetData(), c.isGoto ? 1 : 0);
    EXPECT_EQ(reads, c.isGoto ? 1 : 5);
    EXPECT_EQ(sink.HasStatus("[Error] : The reset vector read from the target "
                             "is not a GOTO instruction!!\r\n"),
              !c.isGoto);
  }
}

// ---- row acknowledgements ---------------------------------------------------

// A row whose first copy is answered twice, the stale 0x01 arriving while
// the next copy is still on the wire: the stale byte is dropped, the
// target's refusal of that copy counts, and the row goes out again.
TEST(RowAcks, AnAcknowledgementBeforeTheRowCrossedIsStale) {
  struct Case {
    const char* name;
    int rowBytes;  // the whole request on the wire
    std::function<int(ScriptedChannel&, FakeClock&)> write;
    uint8_t header;
  };
  const std::vector<Case> cases = {
      {"PIC program row", 1540,
       [](ScriptedChannel& ch, FakeClock& clock) {
         ScriptedPrompt prompt;
         CProgramerPIC p(&ch, clock, prompt);
         p.CreateMemory(kFamilyDsPic33F);
         const std::string hex = HexRecord(0, 0x1800, {1, 2, 3, 0});
         p.ReadHexBuffer(hex.data(), static_cast<int>(hex.size()));
         CMemory& row = *p.memory[3];
         row.PackRow();
         row.baudRate = 115200;
         return row.WriteRow(&ch);
       },
       0x03},
      {"S3F8 flash row", 131,
       [](ScriptedChannel& ch, FakeClock& clock) {
         ScriptedPrompt prompt;
         CProgramerSAM p(&ch, clock, prompt);
         p.CreateMemory(kFamilyS3F84ZB);
         const std::string hex = HexRecord(0, 0, {1, 2});
         p.ReadHexBuffer(hex.data(), static_cast<int>(hex.size()));
         CMemory& row = *p.memory[0];
         row.PackRow();
         row.baudRate = 115200;
         return row.WriteRow(&ch);
       },
       0x03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedChannel ch(clock);
    const uint32_t wire = WireTimeMs(c.rowBytes, 115200);
    int copies = 0;
    ch.onSend = [&](const Bytes& sent, ScriptedChannel& line) {
      if (sent.empty() || sent[0] != c.header || sent.size() > 4) return;
      if (++copies == 1) {
        line.Inject({0x01}, wire / 4);  // stale: the row is still crossing
        line.Inject({0x00}, wire + 2);  // the target's answer: refused
      } else {
        line.Inject({0x01}, wire + 2);
      }
    };
    EXPECT_EQ(c.write(ch, clock), 0);
    EXPECT_EQ(copies, 2);
  }
}

// The window opens when the row has crossed, not when the send returned:
// an answer that comes the wire time plus 499 ms after the row's start is
// still the row's own.
TEST(RowAcks, TheWindowOpensWhenTheRowHasCrossed) {
  for (const int baud : {115200, 9600, 1200}) {
    SCOPED_TRACE(baud);
    FakeClock clock;
    ScriptedChannel ch(clock);
    const uint32_t start = clock.NowMs();
    const uint32_t wire = WireTimeMs(1540, baud);
    ch.Inject({0x01}, wire + 499);
    EXPECT_EQ(WaitForRowAck(ch, clock, start, start, 1540, baud, 500),
              AckAnswer::Accepted);
    FakeClock late;
    ScriptedChannel silent(late);
    const uint32_t from = late.NowMs();
    EXPECT_EQ(WaitForRowAck(silent, late, from, from, 1540, baud, 500),
              AckAnswer::Silent);
    EXPECT_EQ(late.NowMs() - from, wire + 500);
  }
}

// ---- whole downloads at slow rates -----------------------------------------

// The job's line to the virtual target, counting the row requests sent.
class CountingChannel final : public CCommChannel {
 public:
  CountingChannel(vtarget::Target& t, Clock& c, int& rows, bool sam)
      : line_(t, c), rows_(rows), sam_(sam) {}
  int Open(int baud, int signalType) override {
    return line_.Open(baud, signalType);
  }
  void Close() override { line_.Close(); }
  bool FlushTx() override { return line_.FlushTx(); }
  bool FlushRx() override { return line_.FlushRx(); }
  int Send(const uint8_t* data, int count) override {
    // A row request's header goes out on its own: 0x03 / 0x05 and the
    // address (3 bytes for the S3F8 family, 4 for the PIC family).
    if (count == (sam_ ? 3 : 4) && (data[0] == 0x03 || data[0] == 0x05))
      ++rows_;
    return line_.Send(data, count);
  }
  int Receive(uint8_t* buffer, int size) override {
    return line_.Receive(buffer, size);
  }
  int BytesAvailable() override { return line_.BytesAvailable(); }

 private:
  vtarget::InProcessChannel line_;
  int& rows_;
  bool sam_;
};

std::string WriteBin(const std::string& dir, const std::string& name,
                     const std::string& hex) {
  std::vector<uint8_t> out(hex.size());
  ScrambleBytes(reinterpret_cast<const uint8_t*>(hex.data()), out.data(),
                hex.size());
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()),
             static_cast<std::streamsize>(out.size()));
  return path;
}

// At 9600 and 1200 baud, with a target that takes the wire's time, every
// row goes out once and is acknowledged once, and a bootloader pass ends
// with the target holding the whole bootloader (it reports its version
// after the restart).
TEST(RowAcks, EachRowIsWrittenOnceAtSlowRates) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "qv_row_acks";
  std::filesystem::create_directories(dir);
  const std::string pic = WriteBin(dir, "pic.bin", PicAppHex({}));
  const std::string sam = WriteBin(dir, "sam.bin", SamAppHex(true));
  struct Case {
    const char* name;
    bool sam;
    uint16_t bootVersion;  // 2000: the bootloader is updated first
  };
  const std::vector<Case> cases = {
      {"PIC application", false, 2500},
      {"PIC bootloader and application", false, 2000},
      {"S3F8 application", true, 2500},
  };
  for (const int baud : {9600, 1200}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(baud));
      vtarget::Options o;
      if (c.sam) {
        ASSERT_TRUE(vtarget::SelectDevice(o, "S3F828B"));
      }
      o.productCode = 13500;
      o.appVersion = 2400;
      o.bootVersion = c.bootVersion;
      o.baudEmulation = true;
      vtarget::Target target(o);
      FakeClock clock;
      RecordingSink sink;
      ScriptedPrompt prompt;
      prompt.answers = {true, true, true};
      int rows = 0;
      JobEnvironment env;
      env.sink = &sink;
      env.prompt = &prompt;
      env.clock = &clock;
      env.makeChannel = [&] {
        return std::make_unique<CountingChannel>(target, clock, rows, c.sam);
      };
      auto job = std::make_unique<DownloadJob>();
      job->portNumber = 4;
      job->baudRate = baud;
      job->testBootloadersAllowed = true;  // the test images go into a virtual target
      job->firmwarePath = c.sam ? sam : pic;
      DownloadOutcome outcome = DownloadOutcome::Failed;
      DownloadWorker(std::move(job), env, &outcome);
      // The restart byte crosses the wire after the job has closed the line.
      std::vector<uint8_t> after;
      target.Collect(clock.NowMs() + 100, after);
      const vtarget::Stats s = target.GetStats();
      EXPECT_EQ(outcome, DownloadOutcome::Programmed);
      EXPECT_EQ(s.nacks, 0);
      // Each row request was sent once and acknowledged once.
      EXPECT_EQ(rows, s.programRows + s.eepromRows);
      EXPECT_GT(s.programRows, 0);
      if (c.bootVersion == 2000) {
        EXPECT_EQ(target.BootVersion(), 2500);
        EXPECT_EQ(s.restarts, 2);
      } else {
        EXPECT_EQ(s.restarts, 1);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
