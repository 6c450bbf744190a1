// The CPU cost of writing a full dsPIC33FJ256GP710 image (171 program rows
// of 512 instructions and the eight configuration registers) through the
// PIC row protocol, against an in-process target that accepts every request
// at once. No time passes on the clock: what is measured is the work of the
// programmer itself, not the serial line.
//
//   bench_pic_program [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "output/clock.h"
#include "output/sink.h"
#include "serial/channel.h"
#include "target/device_table.h"
#include "target/pic/pic_programmer.h"
#include "output/std_streams.h"

namespace {

constexpr int kProgramRows = 171;        // 256 KB of flash in rows of 512
constexpr int kUnitsPerRow = 2 * 512;

// A clock that never waits.
class InstantClock final : public Clock {
 public:
  uint32_t NowMs() override { return now; }
  void SleepMs(uint32_t ms) override { now += ms; }
  uint32_t now = 0;
};

// A target that accepts every complete request at once: the header of a
// program or EEPROM write waits for its block, the restart byte has no
// answer, and the flash read gets 1536 bytes.
class AckingChannel final : public CCommChannel {
 public:
  int Open(int, int) override { return 1; }
  void Close() override {}
  bool FlushTx() override { return true; }
  bool FlushRx() override {
    rx.clear();
    return true;
  }
  int Send(const uint8_t* data, int count) override {
    bytesSent += static_cast<uint64_t>(count);
    const bool header = count == 4 && (data[0] == 0x03 || data[0] == 0x05);
    if (count == 4 && data[0] == 0x02) {
      rx.insert(rx.end(), 1536, 0x00);
    } else if (!header && !(count == 1 && data[0] == 0x08)) {
      rx.push_back(0x01);
    }
    return count;
  }
  int Receive(uint8_t* buffer, int size) override {
    int n = 0;
    while (n < size && !rx.empty()) {
      buffer[n++] = rx.front();
      rx.pop_front();
    }
    return n;
  }
  int BytesAvailable() override { return static_cast<int>(rx.size()); }

  std::deque<uint8_t> rx;
  uint64_t bytesSent = 0;
};

void AddRecord(std::string& out, int type, unsigned address,
               const uint8_t* data, int count) {
  unsigned sum = static_cast<unsigned>(count) + (address >> 8) +
                 (address & 0xFF) + static_cast<unsigned>(type);
  char buf[16];
  std::snprintf(buf, sizeof buf, ":%02X%04X%02X", count, address & 0xFFFF,
                type);
  out += buf;
  for (int i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    out += buf;
    sum += data[i];
  }
  std::snprintf(buf, sizeof buf, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
  out += buf;
}

// Program memory of 171 full rows in records of 16 bytes, plus the eight
// configuration registers.
const std::string& ImageText() {
  static const std::string text = [] {
    std::string t;
    uint32_t seed = 2024;
    const unsigned bytes = kProgramRows * kUnitsPerRow * 2;
    for (unsigned a = 0; a < bytes; a += 16) {
      if ((a & 0xFFFF) == 0) {
        const uint8_t upper[2] = {static_cast<uint8_t>(a >> 24),
                                  static_cast<uint8_t>(a >> 16)};
        AddRecord(t, 4, 0, upper, 2);
      }
      uint8_t data[16];
      for (int k = 0; k < 16; k += 4) {
        seed = seed * 1103515245u + 12345u;
        data[k] = static_cast<uint8_t>(seed >> 8);
        data[k + 1] = static_cast<uint8_t>(seed >> 16);
        data[k + 2] = static_cast<uint8_t>(seed >> 24);
        data[k + 3] = 0;
      }
      AddRecord(t, 0, a, data, 16);
    }
    const uint8_t upper[2] = {0x01, 0xF0};
    AddRecord(t, 4, 0, upper, 2);
    uint8_t config[32];
    for (int i = 0; i < 32; ++i) config[i] = static_cast<uint8_t>(0xC0 + i);
    AddRecord(t, 0, 0, config, 32);
    AddRecord(t, 1, 0, nullptr, 0);
    return t;
  }();
  return text;
}

struct Setup {
  InstantClock clock;
  AckingChannel channel;
  CProgramerPIC pic{&channel, clock, SilentPrompt::Instance()};
};

// ProgramTarget alone, on a parsed and packed image.
void BM_ProgramTarget(benchmark::State& state) {
  Setup s;
  s.pic.CreateMemory(kFamilyDsPic33F);
  const std::string& text = ImageText();
  if (s.pic.ReadHexBuffer(text.data(), static_cast<int>(text.size())) != 1 ||
      s.pic.ReadTargetData() != 1) {
    state.SkipWithError("image not loaded");
    return;
  }
  uint64_t sent = 0;
  for (auto _ : state) {
    const uint64_t before = s.channel.bytesSent;
    if (!s.pic.ProgramTarget()) {
      state.SkipWithError("programming failed");
      break;
    }
    sent = s.channel.bytesSent - before;
  }
  state.counters["bytes_sent"] = static_cast<double>(sent);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sent));
}

// The whole programming step of a pass: rows created, HEX parsed, reset
// vector read back and rows packed, every row written.
void BM_ParseReadProgram(benchmark::State& state) {
  const std::string& text = ImageText();
  for (auto _ : state) {
    Setup s;
    s.pic.CreateMemory(kFamilyDsPic33F);
    if (s.pic.ReadHexBuffer(text.data(), static_cast<int>(text.size())) != 1 ||
        s.pic.ReadTargetData() != 1 || !s.pic.ProgramTarget()) {
      state.SkipWithError("programming failed");
      break;
    }
    benchmark::DoNotOptimize(s.channel.bytesSent);
  }
}

BENCHMARK(BM_ProgramTarget)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseReadProgram)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  std::printf("image text: %zu bytes\n", ImageText().size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
