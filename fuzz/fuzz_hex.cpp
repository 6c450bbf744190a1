// libFuzzer target: arbitrary plain HEX text goes through what the download
// job does with a firmware file: it is scrambled into a "*.bin" file,
// converted back (ConvertFirmwareFile), scanned for product code and
// version (ReadBufferInfo) and parsed (CreateMemory + ReadHexBuffer) for
// both target families, and every row is packed. Inputs are plain text, so
// crashers can be stored as readable seeds in tests/data/hex_crashers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "download/firmware_file.h"
#include "fakes.h"
#include "target/device_table.h"
#include "target/pic/pic_programmer.h"
#include "target/sam/sam_programmer.h"

namespace {

// An in-memory file, reached through /proc/self/fd, so the conversion's
// real open/read path is used without touching the disk.
struct MemFile {
  MemFile() {
    fd = ::memfd_create("qv_fuzz_bin", 0);
    if (fd < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  int fd;
  std::string path;
};

void Run(CProgramer& p, int family, const char* text, int size) {
  uint16_t product = 0, version = 0;
  int flag = 0;
  p.ReadBufferInfo(text, size, 0xC00, &product, 0xC02, &version, &flag);
  p.CreateMemory(family);
  const int parsed = p.ReadHexBuffer(text, size);
  if (parsed != 0 && parsed != 1) std::abort();
  for (auto& row : p.memory) row->PackRow();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kImageBufferSize) return 0;
  static MemFile file;
  static FakeClock clock;
  static ScriptedPrompt prompt;

  std::vector<uint8_t> bin(size);
  ScrambleBytes(data, bin.data(), size);
  if (::ftruncate(file.fd, 0) != 0 ||
      ::pwrite(file.fd, bin.data(), size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }

  ScriptedChannel channel(clock);
  RecordingSink sink;
  // The job's buffer, zero-filled before each conversion; allocated once.
  static std::unique_ptr<uint8_t[]> image(new uint8_t[kImageBufferSize]);
  std::memset(image.get(), 0, kImageBufferSize);
  int imageSize = 0;
  {
    CProgramerPIC probe(&channel, clock, prompt);
    probe.statusSink = &sink;
    const bool ok =
        ConvertFirmwareFile(image.get(), probe, file.path, imageSize);
    // The conversion must give back exactly the text (an empty file fails).
    if (ok != (size > 0)) std::abort();
    if (!ok) return 0;
    if (imageSize != static_cast<int>(size) ||
        std::memcmp(image.get(), data, size) != 0) {
      std::abort();
    }
  }
  // Exactly the text on the heap, so reading past it is caught.
  std::unique_ptr<char[]> text(new char[size]);
  std::memcpy(text.get(), image.get(), size);
  const int n = static_cast<int>(size);

  for (int family : {kFamilyDsPic30F, kFamilyDsPic33F}) {
    CProgramerPIC pic(&channel, clock, prompt);
    pic.statusSink = &sink;
    Run(pic, family, text.get(), n);
  }
  CProgramerSAM sam(&channel, clock, prompt);
  sam.statusSink = &sink;
  Run(sam, kFamilyS3F828B, text.get(), n);
  if (!channel.sent.empty()) std::abort();  // nothing goes to a target
  return 0;
}
