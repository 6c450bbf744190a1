// The memory dump: Intel HEX (CR LF, extended linear address records), in
// the addressing the host's firmware images use, so a dump reads back as an
// image. Only 16-byte records that hold something other than erased bytes
// are written.
//  PIC:  program instruction at unit u -> HEX byte address 2u: d0 d1 d2 00;
//        EEPROM word at unit 0x7FF000 + 2n -> byte address 2 * unit: d0 d1 00 00;
//        configuration register k -> byte address 0x1F00000 + 4k: b0 b1 00 00.
//  S3F8: flash at 0x0000..0xFFFF, EEPROM at 0x10000 + offset, fuse row 0 at
//        0x20000..0x20003 and the last byte of fuse rows 1..3 at 0x20004..6.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "target.h"

namespace vtarget {
namespace {

class HexWriter {
 public:
  explicit HexWriter(std::FILE* f) : f_(f) {}

  // Writes `data` at `address` in records of up to 16 bytes, skipping
  // records whose bytes are all `erased`.
  void Block(uint32_t address, const std::vector<uint8_t>& data,
             const std::vector<bool>& erased) {
    for (size_t at = 0; at < data.size(); at += 16) {
      const size_t n = std::min<size_t>(16, data.size() - at);
      bool blank = true;
      for (size_t i = 0; i < n; ++i) blank = blank && erased[at + i];
      if (blank) continue;
      Record(address + static_cast<uint32_t>(at), data.data() + at, n);
    }
  }

  void End() { std::fputs(":00000001FF\r\n", f_); }

 private:
  void Record(uint32_t address, const uint8_t* data, size_t n) {
    const uint32_t upper = address >> 16;
    if (upper != upper_) {
      upper_ = upper;
      const uint8_t ext[2] = {static_cast<uint8_t>(upper >> 8),
                              static_cast<uint8_t>(upper & 0xFF)};
      Line(0, 4, ext, 2);
    }
    Line(static_cast<uint16_t>(address & 0xFFFF), 0, data, n);
  }

  void Line(uint16_t offset, uint8_t type, const uint8_t* data, size_t n) {
    unsigned sum = static_cast<unsigned>(n) + (offset >> 8) + (offset & 0xFF) + type;
    std::fprintf(f_, ":%02X%04X%02X", static_cast<unsigned>(n), offset, type);
    for (size_t i = 0; i < n; ++i) {
      std::fprintf(f_, "%02X", data[i]);
      sum += data[i];
    }
    std::fprintf(f_, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
  }

  std::FILE* f_;
  uint32_t upper_ = 0;
};

}  // namespace

bool Target::WriteDump(const std::string& path, std::string& error) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  HexWriter hex(f);
  std::vector<uint8_t> data;
  std::vector<bool> erased;
  if (sam_) {
    erased.clear();
    for (uint8_t b : program_) erased.push_back(b == 0xFF);
    hex.Block(0, program_, erased);
    erased.clear();
    for (uint8_t b : eeprom_) erased.push_back(b == 0xFF);
    hex.Block(0x10000, eeprom_, erased);
    data.assign(fuses_[0].begin(), fuses_[0].end());
    for (int k = 1; k < 4; ++k) data.push_back(fuses_[static_cast<size_t>(k)][3]);
    erased.clear();
    for (uint8_t b : data) erased.push_back(b == 0xFF);
    hex.Block(0x20000, data, erased);
  } else {
    // Program memory in chunks of 4 instructions (16 HEX bytes).
    const size_t count = program_.size() / 3;
    for (size_t first = 0; first < count; first += 4) {
      data.clear();
      erased.clear();
      for (size_t k = first; k < first + 4 && k < count; ++k) {
        const uint8_t* ins = program_.data() + k * 3;
        const bool blank = ins[0] == 0xFF && ins[1] == 0xFF && ins[2] == 0xFF;
        const uint8_t bytes[4] = {ins[0], ins[1], ins[2], 0x00};
        for (uint8_t b : bytes) {
          data.push_back(b);
          erased.push_back(blank);
        }
      }
      hex.Block(static_cast<uint32_t>(first * 4), data, erased);
    }
    data.clear();
    erased.clear();
    for (size_t w = 0; w + 1 < eeprom_.size(); w += 2) {
      const bool blank = eeprom_[w] == 0xFF && eeprom_[w + 1] == 0xFF;
      const uint8_t bytes[4] = {eeprom_[w], eeprom_[w + 1], 0x00, 0x00};
      for (uint8_t b : bytes) {
        data.push_back(b);
        erased.push_back(blank);
      }
    }
    hex.Block(0x7FF000u * 2, data, erased);
    data.clear();
    erased.clear();
    for (uint16_t reg : config_) {
      const uint8_t bytes[4] = {static_cast<uint8_t>(reg & 0xFF),
                                static_cast<uint8_t>(reg >> 8), 0x00, 0x00};
      for (uint8_t b : bytes) {
        data.push_back(b);
        erased.push_back(reg == 0xFFFF);
      }
    }
    hex.Block(0xF80000u * 2, data, erased);
  }
  hex.End();
  const bool ok = std::fflush(f) == 0 && !std::ferror(f);
  if (std::fclose(f) != 0 || !ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace vtarget
