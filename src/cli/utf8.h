// Decoding UTF-8 one sequence at a time, for texts the command line
// measures (terminal columns) or escapes (JSON strings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The UTF-8 sequence at text[i]: its length and code point, or length 0
// when the bytes there are not one.
struct Utf8Char {
  size_t length = 0;
  uint32_t codePoint = 0;
};

inline Utf8Char DecodeUtf8(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) {
    return static_cast<unsigned char>(text[i + k]);
  };
  const unsigned char c = byte(0);
  if (c < 0x80) return {1, c};
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return {};
  }
  if (i + n > text.size()) return {};
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return {};
  }
  return {n, cp};
}
