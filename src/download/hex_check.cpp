#include "download/hex_check.h"

#include <cstdio>
#include <cstring>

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
// `bytes` receives the record's bytes (at most 260: count, address, type,
// data, checksum) once the line is longer than the colon: all of them when
// `allBytes`, else at least the first six (the head and the two data bytes
// of a type 02 or 04 record).
HexTextCheck CheckLine(const uint8_t* p, size_t n, int line, int& type,
                       uint8_t* bytes, bool allBytes) {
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
  // A line of more digits than the longest record cannot be sound; its
  // bytes are not kept past that length (its byte count will not match).
  constexpr size_t kMaxDigits = 2 * 260;
  uint8_t b[8];
  for (; i + 16 <= n && i - 1 + 16 <= kMaxDigits &&
         hexscan::Decode16(reinterpret_cast<const char*>(p + i), b);
       i += 16) {
    if (i == 1 || allBytes) std::memcpy(bytes + (i - 1) / 2, b, 8);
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
    if (i - 1 < (allBytes ? kMaxDigits : 12)) {
      bytes[(i - 1) / 2] = static_cast<uint8_t>(last);
    }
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


HexTextChecker::Page& HexTextChecker::PageFor(uint64_t key) {
  if (key != lastKey_) {
    std::unique_ptr<Page>& page = pages_[key];
    // The values need no clearing: a value is read only once its bit says
    // it was given.
    if (!page) page.reset(new Page);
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
    const unsigned offset = static_cast<unsigned>((address + i) & 0xFFFF);
    const unsigned run = count - i < 65536 - offset ? count - i
                                                    : 65536 - offset;
    // Mostly nothing of the run was given before: its bits are then all 0,
    // found a 64-bit word at a time, and the bytes are copied in one go.
    bool fresh = true;
    for (unsigned w = offset >> 6; w <= (offset + run - 1) >> 6 && fresh; ++w) {
      fresh = page.given[w] == 0;
    }
    if (!fresh) {
      for (unsigned k = 0; k < run; ++k) {
        const unsigned at = offset + k;
        const bool given = (page.given[at >> 6] >> (at & 63) & 1) != 0;
        if (given && page.value[at] != data[i + k]) {
          // Either value would reach the unit unseen by the other reading
          // of the text (the product-code scan reads the first, the image
          // holds the last): the file says two things about one byte.
          return Damaged(line_,
                         "data at address 0x%X differs from earlier data "
                         "there (0x%02X, before 0x%02X)",
                         static_cast<unsigned>(address + i + k), data[i + k],
                         page.value[at]);
        }
      }
    }
    for (unsigned at = offset, left = run; left > 0;) {
      const unsigned bit = at & 63;
      const unsigned n = left < 64 - bit ? left : 64 - bit;
      const uint64_t mask = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1);
      page.given[at >> 6] |= mask << bit;
      at += n, left -= n;
    }
    std::memcpy(page.value + offset, data + i, run);
    i += run;
  }
  return {};
}

// A data record's bytes (count, address, type, data): where it lands under
// the extended address, and whether it gives a byte twice.
HexTextCheck HexTextChecker::TakeData(const uint8_t* bytes) {
  const unsigned count = bytes[0];
  const unsigned offset = static_cast<unsigned>(bytes[1] << 8 | bytes[2]);
  dataSeen_ = true;
  // Under a segment address the readers disagree on where a record that
  // runs past the segment's 64 KiB goes on (wrapped to its start, or on
  // into the next 64 KiB): such a record has no one meaning.
  if (segment_ && offset + count > 0x10000) {
    return Damaged(line_,
                   "data record at 0x%X crosses the end of its 64 KiB "
                   "segment",
                   static_cast<unsigned>(extended_ + offset));
  }
  const uint64_t start = extended_ + offset;
  if (keepsBytes_) return Store(start, bytes + 4, count);
  if (count > 0) {
    // Data at or above all data before it cannot give a byte twice.
    if (start < maxEnd_ && !outOfOrder_) {
      outOfOrder_ = true;
      firstOutOfOrder_ = line_;
    }
    if (start + count > maxEnd_) maxEnd_ = start + count;
  }
  return {};
}

// A type 02 (segment) or 04 (linear) address record.
HexTextCheck HexTextChecker::TakeExtendedAddress(int type,
                                                 const uint8_t* head) {
  // The address field of these records is unused and written as 0000;
  // readers differ on whether anything else adds to the address.
  if (head[1] != 0 || head[2] != 0) {
    return Damaged(line_,
                   "record type 0x%02X with address field 0x%04X, "
                   "0x0000 expected",
                   static_cast<unsigned>(type),
                   static_cast<unsigned>(head[1] << 8 | head[2]));
  }
  const uint64_t value = static_cast<uint64_t>(head[4] << 8 | head[5]);
  extended_ = type == 2 ? value << 4 : value << 16;
  segment_ = type == 2;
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
    uint8_t bytes[260];
    HexTextCheck check =
        CheckLine(text + pos, end - pos, line_, type, bytes, keepsBytes_);
    if (!check.ok) {
      result_ = check;
      return false;
    }
    // Both readers go on reading after an end record, so the records after
    // it are checked like the others, and the text must still close with
    // one: a text cut off behind an earlier end record is as damaged as any
    // other.
    if (type == 0) {
      check = TakeData(bytes);
    } else if (type == 2 || type == 4) {
      check = TakeExtendedAddress(type, bytes);
    }
    if (!check.ok) {
      result_ = check;
      return false;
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

bool HexTextChecker::FeedAgain(const uint8_t* text, size_t length) {
  if (!second_) {
    second_.reset(new HexTextChecker);
    second_->keepsBytes_ = true;
  }
  return second_->Feed(text, length);
}

HexTextCheck HexTextChecker::Finish() const {
  // The second pass reads the text as this one did and compares every byte
  // besides: its verdict is the whole one (the first damage in the text,
  // whichever kind).
  if (outOfOrder_) {
    if (second_) return second_->Finish();
    // A caller that skipped the second pass gets no verdict of sound.
    return Damaged(firstOutOfOrder_,
                   "data out of address order, not compared with the data "
                   "before it");
  }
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
  if (checker.NeedsSecondPass()) checker.FeedAgain(text, length);
  return checker.Finish();
}

std::string HexCheckStatusLine(const HexTextCheck& check) {
  if (check.ok) return "";
  return "[Error] : Hex File Damaged - Line " + std::to_string(check.line) +
         " : " + check.problem + " \r\n";
}
