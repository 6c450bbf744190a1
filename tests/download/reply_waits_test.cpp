// Every wait that reads from the line in a loop, against the lines that
// must not hold it: a line that babbles faster than it can be read, a silent
// line, a stop request and an abort, at a fast and at a slow rate. Each wait
// ends within its window (widened below 19200 baud by the reply's time on
// the wire), and a stop ends it early except while stops are held, when
// only an abort does. All on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "download/handshake.h"
#include "fakes.h"
#include "hex_text.h"
#include "output/stop.h"
#include "target/ack_wait.h"
#include "target/device_table.h"
#include "target/pic/pic_programmer.h"
#include "target/row_exchange.h"
#include "target/sam/sam_programmer.h"

namespace {

// A clock that raises a stop request when it passes a given time, as a
// front end would while the worker waits.
class TestClock final : public Clock {
 public:
  uint32_t NowMs() override { return now; }
  void SleepMs(uint32_t ms) override { Advance(ms); }
  void Advance(uint32_t ms) {
    now += ms;
    if (request != nullptr && raiseLevel != 0 && now >= raiseAt) {
      request->store(raiseLevel);
    }
  }
  uint32_t now = 5000;
  std::atomic<int>* request = nullptr;
  uint32_t raiseAt = 0;
  int raiseLevel = 0;
};

// The far end of the line. Babbling, it sends 200 bytes a millisecond
// (2 Mbit/s, a USB virtual port or a pseudo-terminal) that are neither
// 0x00, 0x01 nor 0x0A, and every read costs the reader 10 microseconds, so a
// reader that takes a byte at a time never finds the queue empty. After a
// minute it falls silent, so that a wait that never looks at its window
// still ends (and fails the test instead of hanging it). `lead` is there
// first.
class Line final : public CCommChannel {
 public:
  Line(TestClock& clock, bool babble, std::vector<uint8_t> lead = {})
      : clock_(clock), babble_(babble), lead_(std::move(lead)),
        last_(clock.now), babbleEnds_(clock.now + 60000),
        queued_(babble ? 200 : 0) {}
  int Open(int, int) override { return 1; }
  void Close() override {}
  bool FlushTx() override { return true; }
  bool FlushRx() override {
    Arrive();
    queued_ = 0;
    lead_.clear();
    return true;
  }
  int Send(const uint8_t*, int count) override { return count; }
  int Receive(uint8_t* buffer, int size) override {
    Arrive();
    if (++reads_ % 100 == 0) clock_.Advance(1);
    int n = 0;
    while (n < size && !lead_.empty()) {
      buffer[n++] = lead_.front();
      lead_.erase(lead_.begin());
    }
    for (; n < size && queued_ > 0; ++n, --queued_) buffer[n] = 0x55;
    return n;
  }
  int BytesAvailable() override {
    Arrive();
    return static_cast<int>(lead_.size() + queued_);
  }

 private:
  void Arrive() {
    const uint32_t now = clock_.now;
    if (babble_) {
      const uint32_t until = now < babbleEnds_ ? now : babbleEnds_;
      if (until > last_) queued_ += 200u * (until - last_);
      if (queued_ > (1u << 20)) queued_ = 1u << 20;
    }
    if (now > last_) last_ = now;
  }
  TestClock& clock_;
  bool babble_;
  std::vector<uint8_t> lead_;
  uint32_t last_;
  uint32_t babbleEnds_;
  uint32_t queued_;
  uint64_t reads_ = 0;
};

enum class Mode { Babble, Silent, Stop, HeldStop, Abort };

const char* Name(Mode m) {
  switch (m) {
    case Mode::Babble: return "babbling line";
    case Mode::Silent: return "silent line";
    case Mode::Stop: return "stop";
    case Mode::HeldStop: return "stop while held";
    case Mode::Abort: return "abort while held";
  }
  return "";
}

// Everything one wait needs; `run` returns true when the wait succeeded.
struct Rig {
  TestClock& clock;
  CCommChannel& line;
  StopGate& gate;
  int baud;
};

struct WaitCase {
  const char* name;
  std::vector<uint8_t> lead;  // what the target says before the wait
  // The longest the wait may take at the rate on a line that never
  // answers; computed from the protocol's pauses, tries and windows.
  std::function<uint32_t(int baud)> bound;
  // Tries that first wait for a quiet line: on a babbling line each of
  // them waits its longest (1 s) before the request goes out.
  int quietWaits;
  std::function<bool(Rig&)> run;
  bool babbleFails;  // noise can never pass for an answer here
};

uint32_t Widen(uint32_t window, int bytes, int baud) {
  return baud < 19200 ? window + (bytes * 10000 + baud - 1) / baud : window;
}

// The time `bytes` take on the wire at `baud`, at any rate.
uint32_t WireMs(int bytes, int baud) { return (bytes * 10000 + baud - 1) / baud; }

std::unique_ptr<CProgramerPIC> Pic(Rig& r, ScriptedPrompt& prompt) {
  auto p = std::make_unique<CProgramerPIC>(&r.line, r.clock, prompt);
  p->stopGate = &r.gate;
  p->baudRate = r.baud;
  return p;
}

const std::vector<WaitCase>& Cases() {
  static ScriptedPrompt prompt;
  static const std::vector<WaitCase> cases = {
      {"reset wait", {},
       [](int) { return 10000u + 5; },
       0,
       [](Rig& r) {
         auto p = Pic(r, prompt);
         DeviceEntry d{};
         return IdentifyTarget(*p, d);
       },
       true},
      {"device ID", {0x0A},
       [](int baud) { return 100 + 5 * (Widen(50, 8, baud) + 100) + 5; },
       5,
       [](Rig& r) {
         auto p = Pic(r, prompt);
         DeviceEntry d{};
         return IdentifyTarget(*p, d);
       },
       true},
      {"PIC version", {},
       [](int baud) { return 100 + 5 * (Widen(50, 12, baud) + 100) + 100; },
       5,
       [](Rig& r) {
         auto p = Pic(r, prompt);
         VersionInfo info;
         int flag = 0;
         return p->ReadTargetVersion(&info, &flag) == 1;
       },
       false},
      {"PIC version addresses", {},
       [](int baud) { return 100 + 5 * (Widen(50, 12, baud) + 100) + 100; },
       5,
       [](Rig& r) {
         auto p = Pic(r, prompt);
         VersionAddresses a;
         return p->ReadVersionAddresses(&a) == 1;
       },
       false},
      {"S3F8 version", {},
       [](int baud) { return 100 + 5 * (Widen(50, 12, baud) + 100) + 100; },
       5,
       [](Rig& r) {
         CProgramerSAM p(&r.line, r.clock, prompt);
         p.stopGate = &r.gate;
         p.baudRate = r.baud;
         VersionInfo info;
         int flag = 0;
         return p.ReadTargetVersion(&info, &flag) == 1;
       },
       false},
      {"read-back", {},
       [](int baud) { return 100 + 5 * (Widen(1000, 1536, baud) + 1 + 5); },
       5,
       [](Rig& r) {
         auto p = Pic(r, prompt);
         p->CreateMemory(kFamilyDsPic33F);
         return p->ReadTargetData() == 1;
       },
       false},
      // A row's window opens once the row has crossed the wire: a program
      // row is 1540 bytes, an S3F8 row 131.
      {"PIC row acknowledgement", {},
       [](int baud) {
         return 5 * (WireMs(1540, baud) + Widen(500, 1, baud) + 1 + 5);
       },
       0,
       [](Rig& r) {
         auto p = Pic(r, prompt);
         p->CreateMemory(kFamilyDsPic33F);
         const std::string hex = HexRecord(0, 0x1800, {1, 2, 3, 0});
         if (p->ReadHexBuffer(hex.data(), static_cast<int>(hex.size())) != 1)
           return false;
         CMemory& row = *p->memory[3];
         row.PackRow();
         row.stopGate = &r.gate;
         row.baudRate = r.baud;
         return row.WriteRow(&r.line) == 0;
       },
       true},
      {"S3F8 row acknowledgement", {},
       [](int baud) {
         return 5 * (WireMs(131, baud) + Widen(500, 1, baud) + 1 + 5);
       },
       0,
       [](Rig& r) {
         CProgramerSAM p(&r.line, r.clock, prompt);
         p.CreateMemory(kFamilyS3F84ZB);
         const std::string hex = HexRecord(0, 0, {1, 2});
         if (p.ReadHexBuffer(hex.data(), static_cast<int>(hex.size())) != 1)
           return false;
         CMemory& row = *p.memory[0];
         row.PackRow();
         row.stopGate = &r.gate;
         row.baudRate = r.baud;
         return row.WriteRow(&r.line) == 0;
       },
       true},
  };
  return cases;
}

TEST(ReplyWaits, EveryWaitEndsWithinItsWindowAndSeesStops) {
  for (const int baud : {115200, 1200}) {
    for (const WaitCase& c : Cases()) {
      for (Mode mode : {Mode::Babble, Mode::Silent, Mode::Stop,
                        Mode::HeldStop, Mode::Abort}) {
        SCOPED_TRACE(std::string(c.name) + ", " + Name(mode) + ", " +
                     std::to_string(baud) + " baud");
        TestClock clock;
        std::atomic<int> request{kStopNone};
        StopGate gate(&request);
        clock.request = &request;
        // The request comes 10 ms into the wait.
        clock.raiseAt = clock.now + 10;
        clock.raiseLevel = mode == Mode::Stop || mode == Mode::HeldStop
                               ? kStopRequested
                               : mode == Mode::Abort ? kStopAbort : kStopNone;
        gate.Hold(mode == Mode::HeldStop || mode == Mode::Abort);
        Line line(clock, mode == Mode::Babble, c.lead);
        Rig rig{clock, line, gate, baud};

        const uint32_t start = clock.now;
        const bool ok = c.run(rig);
        const uint32_t took = clock.now - start;
        const uint32_t bound =
            c.bound(baud) +
            (mode == Mode::Babble ? c.quietWaits * 1000u : 0u);

        EXPECT_LE(took, bound);
        if (mode != Mode::Babble || c.babbleFails) {
          EXPECT_FALSE(ok);
        }
        switch (mode) {
          case Mode::Stop:
          case Mode::Abort:
            // Seen at the next look after the request: well inside one try.
            EXPECT_LE(took, 10u + 100 + Widen(50, 12, baud) + 100);
            break;
          case Mode::HeldStop:
            // A held stop does not cut the wait short.
            EXPECT_GE(took, bound / 2);
            break;
          default:
            break;
        }
      }
    }
  }
}

// At slow rates a reply that is on its way when the fixed wait ends is
// not given up: the windows grow by the reply's own time on the wire.
TEST(ReplyWaits, SlowRateRepliesArriveWithinTheWidenedWindow) {
  struct Case {
    const char* name;
    int replyBytes;
    std::function<bool(CProgramerPIC&, DeviceEntry&)> run;
  };
  const std::vector<Case> cases = {
      {"device ID", 8,
       [](CProgramerPIC& p, DeviceEntry& d) { return IdentifyTarget(p, d); }},
      {"version", 12,
       [](CProgramerPIC& p, DeviceEntry&) {
         VersionInfo info;
         int flag = 0;
         return p.ReadTargetVersion(&info, &flag) == 1;
       }},
      {"read-back", 1536,
       [](CProgramerPIC& p, DeviceEntry&) {
         p.CreateMemory(kFamilyDsPic33F);
         return p.ReadTargetData() == 1;
       }},
  };
  for (const int baud : {1200, 2400, 4800, 9600}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(baud));
      FakeClock clock;
      ScriptedChannel channel(clock);
      ScriptedPrompt prompt;
      CProgramerPIC p(&channel, clock, prompt);
      p.baudRate = baud;
      // The target answers every request at once; the reply's last byte
      // lands after its time on the wire.
      const uint32_t wire =
          static_cast<uint32_t>((c.replyBytes * 10000 + baud - 1) / baud);
      channel.onSend = [&](const std::vector<uint8_t>& sent,
                           ScriptedChannel& ch) {
        if (sent.size() == 1 && sent[0] == 0x0A) return;
        std::vector<uint8_t> reply(static_cast<size_t>(c.replyBytes), 0);
        reply[0] = 0xFF;  // dsPIC33FJ256GP710, process ID 3
        if (c.replyBytes == 8) reply[5] = 0x30;
        // A read starts with the reset vector, a GOTO (0x040200 0x000000).
        if (c.replyBytes == 1536) {
          reply[0] = 0x04;
          reply[1] = 0x02;
        }
        for (size_t i = 0; i < reply.size(); ++i) {
          ch.Inject({reply[i]}, static_cast<uint32_t>(
                                    (i + 1) * wire / reply.size()));
        }
      };
      if (c.replyBytes == 8) channel.Inject({0x0A}, 0);
      DeviceEntry d{};
      EXPECT_TRUE(c.run(p, d));
      // One request was enough.
      int requests = 0;
      for (const auto& s : channel.sends) requests += s.size() != 1 || s[0] != 0x0A;
      EXPECT_EQ(requests, 1);
    }
  }
}

// A channel whose answers come late by nature (a network port: its round
// trip and its server's holding time) widens every window by what it says:
// a reply that lands that much after the fixed window is still taken at
// the first request, and without the allowance it is not.
TEST(ReplyWaits, TheChannelsAllowanceWidensEveryWindow) {
  struct Case {
    const char* name;
    int replyBytes;
    uint32_t windowMs;  // the protocol's own, at 115200
    std::function<bool(CProgramerPIC&, DeviceEntry&)> run;
  };
  const std::vector<Case> cases = {
      {"device ID", 8, 50,
       [](CProgramerPIC& p, DeviceEntry& d) { return IdentifyTarget(p, d); }},
      {"version", 12, 50,
       [](CProgramerPIC& p, DeviceEntry&) {
         VersionInfo info;
         int flag = 0;
         return p.ReadTargetVersion(&info, &flag) == 1;
       }},
      {"read-back", 1536, 1000,
       [](CProgramerPIC& p, DeviceEntry&) {
         p.CreateMemory(kFamilyDsPic33F);
         return p.ReadTargetData() == 1;
       }},
      {"row acknowledgement", 1, kAckWindowMs,
       [](CProgramerPIC& p, DeviceEntry&) {
         p.CreateMemory(kFamilyDsPic33F);
         CMemory& row = *p.memory[0];
         row.baudRate = p.baudRate;
         const uint8_t bytes[4] = {1, 2, 3, 4};
         return WriteRowAcknowledged(row, *p.channel, p.clock, nullptr,
                                     {"", "", ""}, [&p, &bytes] {
                                       return p.channel->Send(bytes, 4);
                                     }) == 0;
       }},
  };
  constexpr uint32_t kAllowance = 40;
  constexpr uint32_t kLate = 30;  // after the fixed window
  for (const bool widened : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (widened ? " widened" : " fixed"));
      FakeClock clock;
      ScriptedChannel channel(clock);
      channel.replyAllowance = widened ? kAllowance : 0;
      ScriptedPrompt prompt;
      CProgramerPIC p(&channel, clock, prompt);
      p.baudRate = 115200;
      channel.onSend = [&](const std::vector<uint8_t>& sent,
                           ScriptedChannel& ch) {
        if (sent.size() == 1 && sent[0] == 0x0A) return;
        std::vector<uint8_t> reply(static_cast<size_t>(c.replyBytes), 0);
        if (c.replyBytes == 1) reply[0] = 0x01;  // accepted
        if (c.replyBytes == 8) {
          reply[0] = 0xFF;  // dsPIC33FJ256GP710, process ID 3
          reply[5] = 0x30;
        }
        if (c.replyBytes == 1536) {
          reply[0] = 0x04;
          reply[1] = 0x02;
        }
        ch.Inject(reply, c.windowMs + kLate);
      };
      if (c.replyBytes == 8) channel.Inject({0x0A}, 0);
      DeviceEntry d{};
      const bool ok = c.run(p, d);
      int requests = 0;
      for (const auto& s : channel.sends) requests += s.size() != 1 || s[0] != 0x0A;
      if (widened) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(requests, 1);
      } else {
        // Each try's reply lands after its window: taken late for the next
        // try at best, never at the first.
        EXPECT_GT(requests, 1);
      }
    }
  }
}

TEST(ReplyWaits, WindowsStayAsTheyAreFrom19200On) {
  for (int baud : {19200, 38400, 57600, 115200}) {
    EXPECT_EQ(ReplyWindowMs(50, 12, baud), 50u);
    EXPECT_EQ(ReplyWindowMs(1000, 1536, baud), 1000u);
  }
  EXPECT_EQ(ReplyWindowMs(1000, 1536, 9600), 1000u + 1600);
  EXPECT_EQ(ReplyWindowMs(50, 8, 1200), 50u + 67);
  EXPECT_EQ(ReplyWindowMs(50, 8, 0), 50u);  // rate unknown
}

}  // namespace
