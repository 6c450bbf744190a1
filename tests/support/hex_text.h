// Builds Intel HEX text for the PIC tests: records with a correct checksum
// and CR LF line ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline std::string HexRecord(int type, unsigned address,
                             const std::vector<uint8_t>& data) {
  std::string line = ":";
  char buf[16];
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) +
                 (address & 0xFF) + static_cast<unsigned>(type);
  std::snprintf(buf, sizeof buf, "%02X%04X%02X",
                static_cast<unsigned>(data.size()), address & 0xFFFF,
                static_cast<unsigned>(type));
  line += buf;
  for (uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    line += buf;
    sum += b;
  }
  std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  line += buf;
  return line + "\r\n";
}

// An extended linear address record (type 4) with the upper 16 bits.
inline std::string HexLinear(unsigned upper) {
  return HexRecord(4, 0, {static_cast<uint8_t>(upper >> 8),
                          static_cast<uint8_t>(upper & 0xFF)});
}

inline std::string HexEnd() { return ":00000001FF\r\n"; }

// Program data for units [0, unitCount) in records of 16 bytes (8 units),
// each instruction holding its own unit address in its low bits.
inline std::string HexProgramFill(unsigned unitCount) {
  std::string text;
  unsigned upper = 0;
  for (unsigned unit = 0; unit < unitCount; unit += 8) {
    const unsigned byteAddress = unit * 2;
    if ((byteAddress >> 16) != upper) {
      upper = byteAddress >> 16;
      text += HexLinear(upper);
    }
    std::vector<uint8_t> data;
    for (unsigned u = unit; u < unit + 8 && u < unitCount; ++u) {
      data.push_back(static_cast<uint8_t>(u));
      data.push_back(static_cast<uint8_t>(u >> 8));
    }
    text += HexRecord(0, byteAddress & 0xFFFF, data);
  }
  return text;
}

// Every instruction of `rows` dsPIC33 program rows of 512 instructions, in
// records of four: the product code 13500 at unit 0xC00, the application
// version 2.5 (flag 1) at 0xC02, pseudo-random filler elsewhere; closed by
// an end record.
inline std::string HexFullImage(int rows) {
  const unsigned instructions = static_cast<unsigned>(rows) * 512;
  std::string hex;
  uint32_t state = 7;
  unsigned upper = 0xFFFFFFFF;
  for (unsigned i = 0; i < instructions; i += 4) {
    const unsigned byteAddress = i * 4;
    if ((byteAddress >> 16) != upper) {
      upper = byteAddress >> 16;
      hex += HexLinear(upper);
    }
    std::vector<uint8_t> data;
    for (unsigned k = i; k < i + 4; ++k) {
      const unsigned unit = 2 * k;
      if (unit == 0xC00) {
        data.insert(data.end(), {0xBC, 0x34, 0x00, 0x00});
      } else if (unit == 0xC02) {
        data.insert(data.end(), {0xC4, 0x09, 0x00, 0x00});
      } else {
        state = state * 1103515245u + 12345u;
        data.insert(data.end(), {static_cast<uint8_t>(state >> 8),
                                 static_cast<uint8_t>(state >> 16),
                                 static_cast<uint8_t>(state >> 24), 0x00});
      }
    }
    hex += HexRecord(0, byteAddress & 0xFFFF, data);
  }
  return hex + HexEnd();
}
