// Fast scans over HEX text shared by the readers and the whole-text check:
// finding a line's end and decoding hexadecimal digits sixteen at a time.
// Where the processor has 16-byte vector operations (SSE2) they are used;
// elsewhere the same results come from plain code.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hexscan {

// The value of a hexadecimal digit, 0xFF for every other byte.
struct DigitTable {
  uint8_t value[256];
  constexpr DigitTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = 0xFF;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
      value['a' + i] = static_cast<uint8_t>(10 + i);
      value['A' + i] = static_cast<uint8_t>(10 + i);
    }
  }
};
inline constexpr DigitTable kDigits;

inline uint32_t Digit(char c) {
  return kDigits.value[static_cast<unsigned char>(c)];
}

// The first CR or LF in [p, end), or end. When `nul` is given it receives
// the first NUL before that line end (end when there is none).
inline const char* FindLineEnd(const char* p, const char* end,
                               const char** nul = nullptr) {
  if (nul != nullptr) *nul = end;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned lineEnd = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
    const unsigned zeros =
        nul != nullptr
            ? static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))
            : 0u;
    if ((lineEnd | zeros) != 0) {
      if (zeros != 0 && (lineEnd == 0 || std::countr_zero(zeros) <
                                             std::countr_zero(lineEnd))) {
        *nul = p + std::countr_zero(zeros);
        break;  // the line end is looked for byte by byte
      }
      return p + std::countr_zero(lineEnd);
    }
    p += 16;
  }
#endif
  for (; p < end && *p != '\r' && *p != '\n'; ++p) {
    if (nul != nullptr && *p == '\0' && *nul == end) *nul = p;
  }
  return p;
}

// Decodes the 16 hexadecimal digits at p into 8 bytes (two digits a byte,
// the first the upper half). False, with `out` undefined, when any of the
// 16 characters is not a hexadecimal digit. Reads exactly p[0..15].
inline bool Decode16(const char* p, uint8_t out[8]) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // '0'..'9' -> 0..9; 'a'..'f' and 'A'..'F' -> 0..5 after folding the case.
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i isDigit =
      _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const __m128i l =
      _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i isLetter =
      _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
  if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF) {
    return false;
  }
  const __m128i nibbles = _mm_or_si128(
      _mm_and_si128(isDigit, d),
      _mm_and_si128(isLetter, _mm_add_epi8(l, _mm_set1_epi8(10))));
  // Each 16-bit lane holds a digit pair, the first digit in its low byte.
  const __m128i high = _mm_slli_epi16(
      _mm_and_si128(nibbles, _mm_set1_epi16(0x00FF)), 4);
  const __m128i low = _mm_srli_epi16(nibbles, 8);
  const __m128i bytes = _mm_packus_epi16(_mm_or_si128(high, low), low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
  return true;
#else
  uint32_t all = 0;
  for (int i = 0; i < 8; ++i) {
    const uint32_t hi = Digit(p[2 * i]), lo = Digit(p[2 * i + 1]);
    all |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 0xF));
  }
  return all <= 0xF;
#endif
}

}  // namespace hexscan
