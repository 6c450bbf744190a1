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

// Decodes `count` bytes from the sound hex digits at p.
void DecodeBytes(const uint8_t* p, unsigned count, uint8_t* out) {
  unsigned i = 0;
  for (; i + 8 <= count; i += 8) {
    hexscan::Decode16(reinterpret_cast<const char*>(p + 2 * i), out + i);
  }
  for (; i < count; ++i) {
    out[i] = static_cast<uint8_t>(kHex.value[p[2 * i]] << 4 |
                                  kHex.value[p[2 * i + 1]]);
  }
}

}  // namespace


HexTextChecker::Page& HexTextChecker::PageFor(uint64_t key) {
  if (key != lastKey_) {
    std::unique_ptr<Page>& page = pages_[key];
    if (!page) page = std::make_unique<Page>();
    lastKey_ = key;
    lastPage_ = page.get();
  }
  return *lastPage_;
}

HexTextCheck HexTextChecker::Store(uint64_t address, const uint8_t* data,
                                   unsigned count) {
  unsigned i = 0;
  while (i < count) {
    Page& page = PageFor((address + i) >> 16);
    unsigned offset = static_cast<unsigned>((address + i) & 0xFFFF);
    for (; i < count && offset < 65536; ++i, ++offset) {
      uint64_t& word = page.given[offset >> 6];
      const uint64_t bit = uint64_t{1} << (offset & 63);
      if ((word & bit) != 0 && page.value[offset] != data[i]) {
        // Either value would reach the unit unseen by the other reading of
        // the text (the product-code scan reads the first, the image holds
        // the last): the file says two things about one byte.
        return Damaged(line_,
                       "data at address 0x%X differs from earlier data there "
                       "(0x%02X, before 0x%02X)",
                       static_cast<unsigned>(address + i), data[i],
                       page.value[offset]);
      }
      word |= bit;
      page.value[offset] = data[i];
    }
  }
  return {};
}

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
    const uint8_t* const record = text + pos;
    if (type == 0) {
      // Sound, so all digits: count, address and data.
      uint8_t head[3];
      DecodeBytes(record + 1, 3, head);
      const unsigned count = head[0];
      const unsigned offset = static_cast<unsigned>(head[1] << 8 | head[2]);
      dataSeen_ = true;
      // Under a segment address the readers disagree on where a record that
      // runs past the segment's 64 KiB goes on (wrapped to its start, or on
      // into the next 64 KiB): such a record has no one meaning.
      if (segment_ && offset + count > 0x10000) {
        result_ = Damaged(line_,
                          "data record at 0x%X crosses the end of its 64 KiB "
                          "segment",
                          static_cast<unsigned>(extended_ + offset));
        return false;
      }
      uint8_t data[255];
      DecodeBytes(record + 9, count, data);
      HexTextCheck stored = Store(extended_ + offset, data, count);
      if (!stored.ok) {
        result_ = stored;
        return false;
      }
    } else if (type == 2 || type == 4) {
      uint8_t head[6];
      DecodeBytes(record + 1, 6, head);
      // The address field of these records is unused and written as 0000;
      // readers differ on whether anything else adds to the address.
      if (head[1] != 0 || head[2] != 0) {
        result_ = Damaged(line_,
                          "record type 0x%02X with address field 0x%04X, "
                          "0x0000 expected",
                          static_cast<unsigned>(type),
                          static_cast<unsigned>(head[1] << 8 | head[2]));
        return false;
      }
      const uint64_t value = static_cast<uint64_t>(head[4] << 8 | head[5]);
      extended_ = type == 2 ? value << 4 : value << 16;
      segment_ = type == 2;
    }
    if (type == kTypeEnd) {
      endSeen_ = true;
      lastEnd_ = line_;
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
  // The readers parse such a text and leave every row empty: a unit would
  // be reset, handshaken and restarted to be given nothing.
  if (!dataSeen_) return Damaged(lastEnd_, "the file holds no data record");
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
