// The S3F8 family's memory image: 644 rows over byte addresses and the Intel
// HEX reader that fills them.
//
// Row table (byte addresses, one HEX data byte is one unit):
//   0 .. 511    flash   128 bytes at 128 * i            (0x00000 .. 0x0FFFF)
//   512 .. 639  EEPROM  128 bytes at 0x10000 + 128 * j  (0x10000 .. 0x13FFF)
//   640 .. 643  fuse      4 bytes at 0x20000 + k        (windows overlap)
#include <cstdio>
#include <cstring>
#include <string>

#include "target/format.h"
#include "target/hex_scan.h"
#include "target/sam/sam_programmer.h"

namespace {

constexpr int kFlashRows = 512;
constexpr int kEepromRows = 128;
constexpr int kFuseRows = 4;
constexpr int kDataRowLength = 128;
constexpr int kFuseRowLength = 4;
constexpr int kEepromBase = 0x10000;
constexpr int kEepromEnd = kEepromBase + kEepromRows * kDataRowLength;
constexpr int kFuseBase = 0x20000;

// Hex digit values; -1 for every other character.
struct HexTable {
  signed char value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int c = '0'; c <= '9'; ++c)
      value[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
      value[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
      value[c] = static_cast<signed char>(c - 'A' + 10);
  }
};
constexpr HexTable kHex;

inline int HexDigit(char c) {
  return kHex.value[static_cast<unsigned char>(c)];
}

// Reads `count` hex digits at `p`; false when any of them is not a digit.
// The caller guarantees the characters exist.
bool ReadHex(const char* p, int count, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// A line with nothing but blanks, tabs or NULs in it (an empty line between
// records, padding after the last one).
bool IsBlankLine(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\0') return false;
  }
  return true;
}

// Parses HEX lines into a CProgramerSAM. `result` follows the reader's rule:
// it starts at 1 and the caller stops feeding lines once it is 0.
class HexReader {
 public:
  explicit HexReader(CProgramerSAM& programer) : p_(programer) {}

  // One line, [begin, end), without its line end.
  void Line(const char* begin, const char* end) {
    const long length = end - begin;
    // Blank lines carry no record and change nothing.
    if (IsBlankLine(begin, end)) return;
    // A line that cannot hold the record fields, or whose fields are not hex
    // digits, is not a record: the parse fails without a status line (the
    // download job reports the failed parse). The first character (the
    // colon) is not examined.
    uint32_t count = 0, address = 0, type = 0;
    if (length < 9 || !ReadHex(begin + 1, 2, &count) ||
        !ReadHex(begin + 3, 4, &address) || !ReadHex(begin + 7, 2, &type)) {
      result = 0;
      return;
    }
    const char* data = begin + 9;
    switch (type) {
      case 0:
        Data(data, end, count, address + extended_);
        break;
      case 1:  // end of file: later lines are still read
        break;
      case 2:
      case 4: {
        uint32_t v = 0;
        if (length < 13 || !ReadHex(data, 4, &v)) {
          result = 0;  // not a well-formed record: see above
          return;
        }
        extended_ = type == 2 ? v << 4 : v << 16;
        break;
      }
      case 3:
      case 5:  // start addresses fail the parse without a message
        result = 0;
        break;
      default:
        p_.PostStatus("[Error] : Unknown hex record type!!!\r\n");
        result = 0;
        break;
    }
  }

  int result = 1;

 private:
  void Data(const char* data, const char* end, uint32_t count,
            uint32_t address) {
    // Only complete pairs of hex digits inside the line are data. A record
    // that claims more bytes than its line holds keeps the bytes it does
    // hold, and the parse fails: the image would otherwise be programmed
    // with a silently shortened record.
    const long available = (end - data) / 2;
    uint32_t n = count;
    if (static_cast<long>(n) > available) {
      n = static_cast<uint32_t>(available);
      result = 0;
    }
    for (uint32_t k = 0; k < n; ++k, ++address) {
      const char* pair = data + 2 * k;
      if (HexDigit(pair[0]) < 0 || HexDigit(pair[1]) < 0) {
        result = 0;  // not a data byte: the record ends here, parse fails
        return;
      }
      const int a = static_cast<int>(address);
      const int row = address <= 0x7FFFFFFFu ? p_.RowIndexFor(a) : -1;
      CMemory* m =
          row >= 0 ? p_.memory[static_cast<size_t>(row)].get() : nullptr;
      if (m != nullptr && m->StoreWord(a, pair) == 1) {
        if (m->rowKind == kRowProgram && a > p_.highestAddress)
          p_.highestAddress = a;
        continue;
      }
      p_.PostStatus(Format("[Notice] : Hex file 0x%xAddress out of range\r\n",
                           static_cast<unsigned>(address)));
      result = 0;  // the rest of the record is still offered
    }
  }

  CProgramerSAM& p_;
  uint32_t extended_ = 0;
};

// Walks HEX text line by line while the parse holds. Lines end at CR (the
// LF after it is skipped) and, for text without CRs, at LF. The walk runs
// while at least two characters are left and stops at the end of the text: a
// last line without its line end is still read, and nothing outside
// text[0, length) is touched. Lines of any length are read whole, in place.
void WalkText(HexReader& reader, const char* text, size_t length) {
  const char* const end = text + length;
  size_t pos = 0;
  while (reader.result == 1 && pos + 2 <= length) {
    const char* begin = text + pos;
    const char* p = hexscan::FindLineEnd(begin, end);
    reader.Line(begin, p);
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
    pos = static_cast<size_t>(p - text);
  }
}

// The same over every piece: a piece other than the last ends at a line
// end, so nothing is left of it for the two-character rule to skip.
int ReadPieces(CProgramerSAM& programer, HexTextSource& source) {
  HexReader reader(programer);
  const char* text;
  size_t length;
  while (reader.result == 1 && source.Next(&text, &length)) {
    WalkText(reader, text, length);
  }
  return reader.result;
}

}  // namespace

// ---------------------------------------------------------------- CMemorySAM

CMemorySAM::CMemorySAM(int family, int rowKind, int rowIndex, int rowLength,
                       int baseAddress, int blockSize, Clock& clock)
    // One unit a byte; every unit reads 0xFFFF until stored, so bytes the
    // HEX text never supplies go out as 0xFF.
    : CMemory(family, rowKind, rowIndex, rowLength, baseAddress, blockSize,
              rowLength, clock) {}

int CMemorySAM::StoreWord(int address, const char* hex) {
  if (address < baseAddress || address >= baseAddress + rowLength) return 0;
  empty = 0;
  // Up to two hex digits; reading stops at the first other character. With
  // no digit at all the unit keeps its value.
  int value = -1;
  for (int i = 0; i < 2 && hex != nullptr; ++i) {
    const int d = HexDigit(hex[i]);
    if (d < 0) break;
    value = (value < 0 ? 0 : value << 4) | d;
  }
  uint16_t* units = Units();
  if (value >= 0) units[address - baseAddress] = static_cast<uint16_t>(value);
  return 1;
}

void CMemorySAM::PackRow() {
  if (empty == 1) return;
  uint8_t* block = Block();
  for (int n = 0; n < rowLength && n < blockSize; ++n)
    block[n] = static_cast<uint8_t>(Unit(n) & 0xFF);
}

int CMemorySAM::GetWord(int /*address*/, int* /*value*/) {
  // This family's rows answer 1 and deliver no value.
  return 1;
}

// ------------------------------------------------------------- CProgramerSAM

CProgramerSAM::CProgramerSAM(CCommChannel* channel, Clock& clock,
                             OperatorPrompt& prompt)
    : CProgramer(channel, clock, prompt, kSamRowCount) {}

void CProgramerSAM::CreateMemory(int family) {
  size_t e = 0;
  for (int i = 0; i < kFlashRows; ++i)
    memory[e++] =
        std::make_unique<CMemorySAM>(family, kRowProgram, i, kDataRowLength,
                                     kDataRowLength * i, kDataRowLength, clock);
  for (int j = 0; j < kEepromRows; ++j)
    memory[e++] = std::make_unique<CMemorySAM>(
        family, kRowEeprom, j, kDataRowLength, kEepromBase + kDataRowLength * j,
        kDataRowLength, clock);
  for (int k = 0; k < kFuseRows; ++k)
    memory[e++] =
        std::make_unique<CMemorySAM>(family, kRowConfig, k, kFuseRowLength,
                                     kFuseBase + k, kFuseRowLength, clock);
}

int CProgramerSAM::RowIndexFor(int address) const {
  if (address < 0) return -1;
  if (address < kEepromBase) return address / kDataRowLength;
  if (address < kEepromEnd)
    return kFlashRows + (address - kEepromBase) / kDataRowLength;
  // Fuse windows overlap; the first row in table order wins: row 0 takes
  // 0x20000..0x20003, rows 1..3 only the byte just past row 0's window.
  if (address >= kFuseBase && address < kFuseBase + kFuseRowLength)
    return kFlashRows + kEepromRows;
  if (address >= kFuseBase + kFuseRowLength &&
      address < kFuseBase + kFuseRows - 1 + kFuseRowLength)
    return kFlashRows + kEepromRows +
           (address - (kFuseBase + kFuseRowLength - 1));
  return -1;
}

int CProgramerSAM::ReadHexText(HexTextSource& text) {
  PostStatus("[Message] : Reading HexFile \r\n");
  return ReadPieces(*this, text);
}

int CProgramerSAM::ReadHexFile() {
  PostStatus("[Message] : Reading HexFile \r\n");
  std::FILE* f = std::fopen(hexFileName.c_str(), "rb");
  if (f == nullptr) return 0;
  // The whole file is read and walked like text in memory, so lines of any
  // length are read whole.
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || text.size() > 0x7FFFFFFF) return 0;
  WholeText whole(text.data(), text.size());
  return ReadPieces(*this, whole);
}

bool CProgramerSAM::ReadTextInfo(HexTextSource& /*text*/,
                                 int /*productCodeAddress*/,
                                 uint16_t* /*productCode*/,
                                 int /*appVersionAddress*/,
                                 uint16_t* /*appVersion*/,
                                 int* /*versionFlag*/) {
  return false;
}
