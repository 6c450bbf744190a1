// What the download job does with a firmware file before the first byte goes
// to the target, timed on a ~1 MiB dsPIC33 image: the conversion of the
// scrambled file, the whole-text HEX check, the HEX parse into the row table
// and the packing of every row.
//
//   bench_parse [benchmark options]     in-process figures (see the medians)
//   bench_parse --write BIN [--plain HEX]
//       writes the scrambled firmware file (and its plain HEX text) for
//       timing whole processes, e.g. `quorvel-flash info BIN` against
//       `objcopy -I ihex -O binary HEX out`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "download/firmware_file.h"
#include "download/hex_check.h"
#include "output/clock.h"
#include "output/sink.h"
#include "target/device_table.h"
#include "target/pic/pic_programmer.h"
#include "output/std_streams.h"

namespace {

// Appends one record, lower-case hex, CR LF.
void AddRecord(std::string& out, int type, int address, const uint8_t* data,
               int count) {
  int sum = count + (address >> 8) + (address & 0xFF) + type;
  char buf[16];
  std::snprintf(buf, sizeof buf, ":%02x%04x%02x", count, address & 0xFFFF,
                type);
  out += buf;
  for (int i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
    sum += data[i];
  }
  std::snprintf(buf, sizeof buf, "%02x\r\n", (-sum) & 0xFF);
  out += buf;
}

// A dsPIC33 program-memory image of just under 1 MiB of HEX text: records
// of 16 data bytes (four instructions with their zero phantom byte) from
// byte address 0 upwards, product code 0x1234 at unit 0xC00 and application
// version 2500 at unit 0xC02.
std::string MakeFirmwareText() {
  constexpr size_t kEnd = 13;  // ":00000001ff\r\n"
  std::string text;
  text.reserve(kImageBufferSize);
  uint32_t seed = 12345;
  uint32_t address = 0;
  uint8_t data[16];
  for (;;) {
    const bool newSegment = (address & 0xFFFF) == 0;
    const size_t need = 45 + (newSegment ? 17 : 0) + kEnd;
    if (text.size() + need > kImageBufferSize) break;
    if (newSegment) {
      const uint8_t upper[2] = {static_cast<uint8_t>(address >> 24),
                                static_cast<uint8_t>(address >> 16)};
      AddRecord(text, 4, 0, upper, 2);
    }
    for (int k = 0; k < 16; k += 4) {
      seed = seed * 1103515245u + 12345u;
      data[k] = static_cast<uint8_t>(seed >> 8);
      data[k + 1] = static_cast<uint8_t>(seed >> 16);
      data[k + 2] = static_cast<uint8_t>(seed >> 24);
      data[k + 3] = 0;  // phantom byte
    }
    if (address == 0x1800) {
      const uint8_t info[8] = {0x34, 0x12, 0x00, 0x00, 0xC4, 0x09, 0x00, 0x00};
      std::memcpy(data, info, sizeof info);
    }
    AddRecord(text, 0, static_cast<int>(address), data, 16);
    address += 16;
  }
  AddRecord(text, 1, 0, nullptr, 0);
  return text;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string Scramble(const std::string& text) {
  std::string bin(text.size(), '\0');
  ScrambleBytes(reinterpret_cast<const uint8_t*>(text.data()),
                reinterpret_cast<uint8_t*>(bin.data()), text.size());
  return bin;
}

// The scrambled file, written once to a temporary path.
struct Fixture {
  Fixture() {
    text = MakeFirmwareText();
    char tmpl[] = "/tmp/qv_bench_XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    path = tmpl;
    WriteFile(path, Scramble(text));
  }
  ~Fixture() { ::unlink(path.c_str()); }
  std::string text;
  std::string path;
};

Fixture& Data() {
  static Fixture f;
  return f;
}

std::unique_ptr<CProgramerPIC> NewProgramer() {
  // No target: a null channel, its box going to a prompt that shows nothing.
  return std::make_unique<CProgramerPIC>(nullptr, SteadyClock::Instance(),
                                         SilentPrompt::Instance());
}

void BM_Convert(benchmark::State& state) {
  Fixture& f = Data();
  auto p = NewProgramer();
  std::unique_ptr<uint8_t[]> image(new uint8_t[kImageBufferSize]());
  for (auto _ : state) {
    int size = 0;
    if (!ConvertFirmwareFile(image.get(), *p, f.path, size)) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(image.get());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(f.text.size()));
}

void BM_Parse(benchmark::State& state) {
  Fixture& f = Data();
  for (auto _ : state) {
    auto p = NewProgramer();
    p->CreateMemory(kFamilyDsPic33F);
    if (p->ReadHexBuffer(f.text.data(), static_cast<int>(f.text.size())) != 1) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(p->highestAddress);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(f.text.size()));
}

void BM_Pack(benchmark::State& state) {
  Fixture& f = Data();
  auto p = NewProgramer();
  p->CreateMemory(kFamilyDsPic33F);
  p->ReadHexBuffer(f.text.data(), static_cast<int>(f.text.size()));
  for (auto _ : state) {
    for (auto& row : p->memory) row->PackRow();
    benchmark::DoNotOptimize(p->memory.front()->Block());
  }
}

// The whole-text check of the converted text.
void BM_Check(benchmark::State& state) {
  Fixture& f = Data();
  for (auto _ : state) {
    const HexTextCheck check = CheckHexText(
        reinterpret_cast<const uint8_t*>(f.text.data()), f.text.size());
    if (!check.ok) {
      state.SkipWithError("check failed");
      break;
    }
    benchmark::DoNotOptimize(check.line);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(f.text.size()));
}

// The whole step as the job runs it: convert, parse, pack.
void BM_ConvertParsePack(benchmark::State& state) {
  Fixture& f = Data();
  std::unique_ptr<uint8_t[]> image(new uint8_t[kImageBufferSize]());
  for (auto _ : state) {
    auto p = NewProgramer();
    int size = 0;
    if (!ConvertFirmwareFile(image.get(), *p, f.path, size)) {
      state.SkipWithError("conversion failed");
      break;
    }
    p->CreateMemory(kFamilyDsPic33F);
    if (p->ReadHexBuffer(reinterpret_cast<const char*>(image.get()), size) !=
        1) {
      state.SkipWithError("parse failed");
      break;
    }
    for (auto& row : p->memory) row->PackRow();
    benchmark::DoNotOptimize(p->memory.front()->Block());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(f.text.size()));
}

#define QV_MEDIAN(b)                  \
  BENCHMARK(b)                        \
      ->Unit(benchmark::kMicrosecond) \
      ->Repetitions(30)               \
      ->ReportAggregatesOnly(true)
QV_MEDIAN(BM_Convert);
QV_MEDIAN(BM_Parse);
QV_MEDIAN(BM_Pack);
QV_MEDIAN(BM_Check);
QV_MEDIAN(BM_ConvertParsePack);

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  if (argc >= 3 && std::strcmp(argv[1], "--write") == 0) {
    const std::string text = MakeFirmwareText();
    if (!WriteFile(argv[2], Scramble(text))) {
      std::fprintf(stderr, "bench_parse: cannot write %s\n", argv[2]);
      return 1;
    }
    if (argc >= 5 && std::strcmp(argv[3], "--plain") == 0 &&
        !WriteFile(argv[4], text)) {
      std::fprintf(stderr, "bench_parse: cannot write %s\n", argv[4]);
      return 1;
    }
    std::printf("%zu bytes of HEX text written\n", text.size());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  std::printf("firmware text: %zu bytes\n", Data().text.size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
