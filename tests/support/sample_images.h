// The application images the tests program, as Intel HEX text (CR LF): a
// PIC one with its product code and version where the job reads them, and
// an S3F8 one.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hex_text.h"

// A PIC application image: a reset vector at unit 0 (GOTO `gotoUnit`), the
// product code at unit 0xC00, the application version at 0xC02, `fillers`
// instructions from 0xC04 and, when asked for, one EEPROM word (0x1234 at
// 0x7FF000) and configuration register 0 (0xCDAB).
struct PicApp {
  uint16_t product = 13500;
  uint16_t appVersion = 2500;
  uint8_t versionUpper = 0;  // upper byte of the version instruction: 0 is flag 1
  unsigned gotoUnit = 0xC00;
  unsigned fillers = 0;
  // The three bytes of the filler instruction at a unit address (needed
  // when there are fillers).
  std::function<std::array<uint8_t, 3>(unsigned unit)> filler = {};
  bool eepromAndConfig = false;
};

inline std::string PicAppHex(const PicApp& app) {
  std::string hex = HexLinear(0);
  hex += HexRecord(0, 0,
                   {static_cast<uint8_t>(app.gotoUnit),
                    static_cast<uint8_t>(app.gotoUnit >> 8), 0x04, 0x00,
                    static_cast<uint8_t>(app.gotoUnit >> 16), 0x00, 0x00, 0x00});
  std::vector<uint8_t> bytes = {
      static_cast<uint8_t>(app.product), static_cast<uint8_t>(app.product >> 8),
      0, 0, static_cast<uint8_t>(app.appVersion),
      static_cast<uint8_t>(app.appVersion >> 8), app.versionUpper, 0};
  for (unsigned i = 0; i < app.fillers; ++i) {
    const std::array<uint8_t, 3> f = app.filler(0xC04 + 2 * i);
    bytes.insert(bytes.end(), {f[0], f[1], f[2], 0});
  }
  unsigned upper = 0;
  for (size_t off = 0; off < bytes.size(); off += 16) {
    const unsigned address = 0x1800 + static_cast<unsigned>(off);
    if ((address >> 16) != upper) {
      upper = address >> 16;
      hex += HexLinear(upper);
    }
    hex += HexRecord(0, address & 0xFFFF,
                     std::vector<uint8_t>(
                         bytes.begin() + static_cast<long>(off),
                         bytes.begin() +
                             static_cast<long>(std::min(bytes.size(), off + 16))));
  }
  if (app.eepromAndConfig) {
    hex += HexLinear(0x00FF);  // EEPROM: unit 0x7FF000
    hex += HexRecord(0, 0xE000, {0x34, 0x12, 0x00, 0x00});
    hex += HexLinear(0x01F0);  // configuration register 0
    hex += HexRecord(0, 0, {0xAB, 0xCD, 0x00, 0x00});
  }
  return hex + HexEnd();
}

// An S3F8 application image: flash bytes 0..0x9F (each its own address),
// two EEPROM bytes at 0x10085 and, with `fuses`, five fuse bytes from
// 0x20000.
inline std::string SamAppHex(bool fuses = false) {
  std::string hex;
  for (unsigned a = 0; a < 0xA0; a += 16) {
    std::vector<uint8_t> d;
    for (unsigned i = 0; i < 16; ++i) d.push_back(static_cast<uint8_t>(a + i));
    hex += HexRecord(0, a, d);
  }
  hex += HexLinear(0x0001);
  hex += HexRecord(0, 0x0085, {0x5A, 0xA5});
  if (fuses) {
    hex += HexLinear(0x0002);
    hex += HexRecord(0, 0x0000, {0xF0, 0xF1, 0xF2, 0xF3, 0xF4});
  }
  return hex + HexEnd();
}
