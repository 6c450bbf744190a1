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
