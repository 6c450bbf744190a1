#include "download/hex_check.h"

#include <cstdio>

#include "target/hex_scan.h"

namespace {

// Digit values of the hexadecimal characters; -1 for every other byte.
struct HexTable {
  int8_t value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      value['a' + i] = static_cast<int8_t>(10 + i);
      value['A' + i] = static_cast<int8_t>(10 + i);
    }
  }
};
constexpr HexTable kHex;

// Record types 00 to 05 and the data bytes each fixed-size type carries
// (-1: any number).
constexpr int kTypeDataBytes[6] = {-1, 0, 2, 4, 2, 4};
constexpr int kTypeEnd = 1;

inline bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }

// Built only once a line has failed, so a sound text costs no allocation.
HexTextCheck Damaged(int line, const char* format, unsigned a = 0,
                     unsigned b = 0, unsigned c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  HexTextCheck check;
  check.ok = false;
  check.line = line;
  check.problem = text;
  return check;
}

HexTextCheck NotADigit(int line, uint8_t c, size_t column) {
  const unsigned col = static_cast<unsigned>(column);
  if (c > ' ' && c < 0x7F) {
    return Damaged(line, "character '%c' at column %u is not a hex digit", c,
                   col);
  }
  return Damaged(line, "byte 0x%02X at column %u is not a hex digit", c, col);
}

// Checks one line [p, p + n) without its line end. Blank lines carry no
// record; `type` receives the record type of a sound record, -1 for a blank
// line.
HexTextCheck CheckLine(const uint8_t* p, size_t n, int line, int& type) {
  type = -1;
  size_t first = 0;
  while (first < n && IsBlank(p[first])) ++first;
  if (first == n) return {};
  if (p[0] != ':') return Damaged(line, "record does not start with ':'");

  // The digits after the colon, read in pairs; the bytes of a sound record
  // add up to 0 modulo 256, its checksum included.
  const size_t digits = n - 1;
  unsigned sum = 0;
  unsigned count = 0, recordType = 0, last = 0;
  size_t i = 1;
  // Sixteen digits at a time while they are all digits; the rest, and a
  // line with any other character, pair by pair.
  uint8_t b[8];
  for (; i + 16 <= n && hexscan::Decode16(reinterpret_cast<const char*>(p + i), b);
       i += 16) {
    if (i == 1) {
      count = b[0];
      recordType = b[3];
    }
    for (int k = 0; k < 8; ++k) sum += b[k];
    last = b[7];
  }
  for (; i + 1 < n; i += 2) {
    const int hi = kHex.value[p[i]];
    if (hi < 0) return NotADigit(line, p[i], i + 1);
    const int lo = kHex.value[p[i + 1]];
    if (lo < 0) return NotADigit(line, p[i + 1], i + 2);
    last = static_cast<unsigned>(hi << 4 | lo);
    sum += last;
    if (i == 1) count = last;
    if (i == 7) recordType = last;
  }
  if (i < n) {
    if (kHex.value[p[i]] < 0) return NotADigit(line, p[i], i + 1);
    return Damaged(line, "odd number of hex digits (%u)",
                   static_cast<unsigned>(digits));
  }
  if (digits < 10) {
    return Damaged(line,
                   "record too short (%u hex digits, at least 10 needed)",
                   static_cast<unsigned>(digits));
  }
  const unsigned dataBytes = static_cast<unsigned>(digits / 2 - 5);
  if (count != dataBytes) {
    return Damaged(line, "byte count 0x%02X, but the line holds %u data bytes",
                   count, dataBytes);
  }
  if (recordType > 5) {
    return Damaged(line, "unknown record type 0x%02X", recordType);
  }
  const int fixed = kTypeDataBytes[recordType];
  if (fixed >= 0 && count != static_cast<unsigned>(fixed)) {
    return Damaged(line, "record type 0x%02X with %u data bytes, %u expected",
                   recordType, count, static_cast<unsigned>(fixed));
  }
  if ((sum & 0xFF) != 0) {
    return Damaged(line, "checksum 0x%02X, expected 0x%02X", last,
                   (last - sum) & 0xFF);
  }
  type = static_cast<int>(recordType);
  return {};
}

}  // namespace

bool HexTextChecker::Feed(const uint8_t* text, size_t length) {
  if (!result_.ok) return false;
  if (text == nullptr) length = 0;
  // Trailing NULs are padding of a text written out with its whole buffer,
  // which both readers pass over as blank; a Ctrl-Z (0x1A) tail is not
  // skipped, as the S3F8 reader fails on it: it counts as damage. Only the
  // last piece can end in NULs (the others end at a line end).
  while (length > 0 && text[length - 1] == 0) --length;

  size_t pos = 0;
  while (pos < length) {
    ++line_;
    const char* const begin = reinterpret_cast<const char*>(text);
    const size_t end = static_cast<size_t>(
        hexscan::FindLineEnd(begin + pos, begin + length) - begin);
    int type;
    HexTextCheck check = CheckLine(text + pos, end - pos, line_, type);
    if (!check.ok) {
      result_ = check;
      return false;
    }
    // Both readers go on reading after an end record, so the records after
    // it are checked like the others, and the text must still close with
    // one: a text cut off behind an earlier end record is as damaged as any
    // other.
    if (type == kTypeEnd) {
      endSeen_ = true;
      openAfterEnd_ = 0;
    } else if (type >= 0 && endSeen_ && openAfterEnd_ == 0) {
      openAfterEnd_ = line_;
    }
    // A line ends at CR LF, CR or LF.
    pos = end;
    if (pos < length && text[pos] == '\r') ++pos;
    if (pos < length && text[pos] == '\n') ++pos;
  }
  return true;
}

HexTextCheck HexTextChecker::Finish() const {
  if (!result_.ok) return result_;
  if (!endSeen_) return Damaged(line_ + 1, "end-of-file record missing");
  if (openAfterEnd_ != 0) {
    return Damaged(openAfterEnd_,
                   "records follow the last end-of-file record");
  }
  return {};
}

HexTextCheck CheckHexText(const uint8_t* text, size_t length) {
  HexTextChecker checker;
  checker.Feed(text, length);
  return checker.Finish();
}

std::string HexCheckStatusLine(const HexTextCheck& check) {
  if (check.ok) return "";
  return "[Error] : Hex File Damaged - Line " + std::to_string(check.line) +
         " : " + check.problem + " \r\n";
}
