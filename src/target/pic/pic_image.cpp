// The PIC24 / dsPIC firmware image: the 1672-row table, the Intel HEX reader
// that fills it, the packing of rows into the bootloader's byte blocks and
// the product-code / version scan of HEX text.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "target/format.h"
#include "target/hex_scan.h"
#include "target/pic/pic_programmer.h"

namespace {

constexpr int kProgramRows = 1536;
constexpr int kEepromRows = 128;
constexpr int kConfigRows = 8;
constexpr int kEepromBase = 0x7FF000;
constexpr int kEepromRowUnits = 32;
constexpr int kConfigBase = 0xF80000;
constexpr int kProductCodeAddress = 0xC00;

// A line holds at most 255 characters, as the reader's 256-byte line buffer
// did; the rest of a longer line is skipped up to its line end.
constexpr int kMaxLine = 255;

// Data characters of a record start here (after ":llaaaatt").
constexpr int kDataPos = 9;

inline uint32_t HexDigit(char c) { return hexscan::Digit(c); }

// Reads up to `width` hexadecimal digits from `p` (at most `avail`
// characters). Stops at the first character that is not a digit, as "%4x"
// does. Returns the number of digits read; `value` is 0 when none was.
int ReadHexDigits(const char* p, int avail, int width, uint32_t* value) {
  uint32_t v = 0;
  int n = 0;
  while (n < width && n < avail) {
    const uint32_t d = HexDigit(p[n]);
    if (d > 0xF) break;
    v = (v << 4) | d;
    ++n;
  }
  *value = v;
  return n;
}

// A unit's four characters as "%4x" reads them; the common case of four
// digits takes no loop.
inline uint16_t ReadUnit(const char* p) {
  const uint32_t a = HexDigit(p[0]), b = HexDigit(p[1]), c = HexDigit(p[2]),
                 d = HexDigit(p[3]);
  if ((a | b | c | d) <= 0xF) {
    return static_cast<uint16_t>((a << 12) | (b << 8) | (c << 4) | d);
  }
  uint32_t v;
  ReadHexDigits(p, 4, 4, &v);
  return static_cast<uint16_t>(v);
}

// One line of HEX text, never longer than kMaxLine characters. A NUL ends the
// line as it ended the C string the fields were scanned from.
struct Line {
  const char* text;
  int length;
  bool cut = false;  // the line went on past kMaxLine characters
};

// The record fields "%2x%4x%2x" read from the line's second character. As
// with the scanf pattern, white space before a field is skipped, and a field
// without any digit ends the scan: it and every later field stay 0. An empty
// line therefore reads as a data record with no data.
struct RecordFields {
  uint32_t byteCount = 0;
  uint32_t address = 0;
  uint32_t type = 0;
};

RecordFields ReadFields(const Line& line) {
  RecordFields f;
  uint8_t b[8];
  if (line.length >= 17 && hexscan::Decode16(line.text + 1, b)) {
    f.byteCount = b[0];
    f.address = static_cast<uint32_t>(b[1]) << 8 | b[2];
    f.type = b[3];
    return f;
  }
  if (line.length >= 9) {
    // The common case: eight digits, nothing to skip.
    uint32_t d[8];
    uint32_t all = 0;
    for (int i = 0; i < 8; ++i) all |= d[i] = HexDigit(line.text[1 + i]);
    if (all <= 0xF) {
      f.byteCount = (d[0] << 4) | d[1];
      f.address = (d[2] << 12) | (d[3] << 8) | (d[4] << 4) | d[5];
      f.type = (d[6] << 4) | d[7];
      return f;
    }
  }
  uint32_t* const out[3] = {&f.byteCount, &f.address, &f.type};
  const int widths[3] = {2, 4, 2};
  int pos = 1;
  for (int i = 0; i < 3; ++i) {
    while (pos < line.length &&
           (line.text[pos] == ' ' || line.text[pos] == '\t' ||
            line.text[pos] == '\n' || line.text[pos] == '\v' ||
            line.text[pos] == '\f' || line.text[pos] == '\r')) {
      ++pos;
    }
    const int n =
        ReadHexDigits(line.text + pos, line.length - pos, widths[i], out[i]);
    if (n == 0) break;
    pos += n;
  }
  return f;
}

// Walks HEX text line by line, in memory or as read from a file. A line ends
// at CR LF, at a CR alone or at an LF alone, so text with any of these line
// ends, or a mix of them, is read record by record: text without carriage
// returns is not one long line. A last line without its line end is still
// handed over, and nothing outside text[0, length) is touched. A line is
// handed over up to its first NUL (as the C string it was scanned from
// ended there) and at most kMaxLine characters. `visit` returns false to
// stop the walk; WalkLines then returns false.
template <typename Visit>
bool WalkLines(const char* text, size_t length, Visit visit) {
  const char* p = text;
  const char* const end = text + length;
  while (p < end) {
    const char* nul;
    const char* lineEnd = hexscan::FindLineEnd(p, end, &nul);
    const char* stop = nul < lineEnd ? nul : lineEnd;
    const size_t n = static_cast<size_t>(stop - p);
    const bool cut = n > static_cast<size_t>(kMaxLine);
    if (!visit(Line{p, cut ? kMaxLine : static_cast<int>(n), cut})) {
      return false;
    }
    p = lineEnd;
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
  }
  return true;
}

// The lines of every piece of `source`, while `visit` returns true.
template <typename Visit>
void WalkPieces(HexTextSource& source, Visit visit) {
  const char* text;
  size_t length;
  while (source.Next(&text, &length)) {
    if (!WalkLines(text, length, visit)) return;
  }
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// Reads the unit whose four characters start at `p` as the little-endian
// value of its two bytes: the characters c0 c1 c2 c3 are read as c2 c3 c0 c1
// (so "3412" gives 0x1234).
uint16_t ReadSwappedUnit(const char* p) {
  const char swapped[4] = {p[2], p[3], p[0], p[1]};
  uint32_t v;
  ReadHexDigits(swapped, 4, 4, &v);
  return static_cast<uint16_t>(v);
}

}  // namespace

// ---------------------------------------------------------------- CMemoryPIC

CMemoryPIC::CMemoryPIC(int family, int rowKind, int rowIndex, int rowLength,
                       int baseAddress, int blockSize, Clock& clock)
    : CMemory(family, rowKind, rowIndex, rowLength, baseAddress, blockSize,
              // a configuration register covers two units, any other row
              // two a word
              rowKind == kRowConfig ? 2 : 2 * rowLength, clock) {}

bool CMemoryPIC::Covers(int address) const {
  if (rowKind == kRowConfig) {
    return address == baseAddress || address == baseAddress + 1;
  }
  return address >= baseAddress && address <= baseAddress + 2 * rowLength - 1;
}

int CMemoryPIC::StoreWord(int address, const char* hex) {
  if (!Covers(address)) return 0;
  // Up to four hexadecimal digits; reading stops at the first other
  // character (a string's end included), and a unit without any digit is
  // stored as 0.
  uint32_t v;
  ReadHexDigits(hex, 4, 4, &v);
  Units()[address - baseAddress] = static_cast<uint16_t>(v);
  empty = 0;
  return 1;
}

void CMemoryPIC::PackRow() {
  // A configuration row is sent even when the image gave it no data; it then
  // carries its erased value, packed from its 0xFFFF units (bytes 0xFF).
  if (empty == 1 && rowKind != kRowConfig) return;
  uint8_t* b = Block();
  switch (rowKind) {
    case kRowProgram: {
      const uint16_t* units = Units();
      for (int k = 0; k < rowLength; ++k) {
        const uint16_t lo = units[2 * k];
        const uint16_t hi = units[2 * k + 1];
        b[3 * k] = static_cast<uint8_t>(lo >> 8);
        b[3 * k + 1] = static_cast<uint8_t>(lo);
        b[3 * k + 2] = static_cast<uint8_t>(hi >> 8);
      }
      break;
    }
    case kRowEeprom: {
      const uint16_t* units = Units();
      for (int j = 0; j < rowLength; ++j) {
        b[2 * j] = static_cast<uint8_t>(units[2 * j] >> 8);
        b[2 * j + 1] = static_cast<uint8_t>(units[2 * j]);
      }
      break;
    }
    default:
      b[0] = static_cast<uint8_t>(Unit(0) >> 8);
      b[1] = static_cast<uint8_t>(Unit(0));
      b[2] = static_cast<uint8_t>(Unit(1) >> 8);
      break;
  }
}

int CMemoryPIC::GetWord(int address, int* value) {
  if (empty == 1 || !Covers(address)) return 0;
  *value = Unit(address - baseAddress);
  return 1;
}

// ------------------------------------------------------------- CProgramerPIC

CProgramerPIC::CProgramerPIC(CCommChannel* channel, Clock& clock,
                             OperatorPrompt& prompt)
    : CProgramer(channel, clock, prompt, kPicRowCount) {}

void CProgramerPIC::CreateMemory(int family) {
  // dsPIC30F (family 0) rows hold 32 instructions, all others 512. Program
  // memory therefore spans units 0 .. 0x17FFF for family 0 (1536 rows of 64
  // units) and 0 .. 0x17FFFF for the others.
  const int programLength = family == 0 ? 32 : 512;
  int i = 0;
  for (int r = 0; r < kProgramRows; ++r, ++i) {
    memory[i] = std::make_unique<CMemoryPIC>(
        family, kRowProgram, r, programLength, r * programLength * 2,
        3 * programLength, clock);
  }
  for (int r = 0; r < kEepromRows; ++r, ++i) {
    memory[i] = std::make_unique<CMemoryPIC>(family, kRowEeprom, r, 16,
                                             kEepromBase + kEepromRowUnits * r,
                                             32, clock);
  }
  for (int r = 0; r < kConfigRows; ++r, ++i) {
    memory[i] = std::make_unique<CMemoryPIC>(family, kRowConfig, r, 16,
                                             kConfigBase + 2 * r, 3, clock);
  }
}

int CProgramerPIC::RowIndexFor(int address) const {
  if (memory.empty() || memory[0] == nullptr || address < 0) return -1;
  // The three kinds cover disjoint ranges, so the first covering row in
  // table order is the only one.
  const int programUnits = 2 * memory[0]->rowLength;
  if (address < kProgramRows * programUnits) return address / programUnits;
  if (address >= kEepromBase &&
      address < kEepromBase + kEepromRows * kEepromRowUnits) {
    return kProgramRows + (address - kEepromBase) / kEepromRowUnits;
  }
  if (address >= kConfigBase && address < kConfigBase + 2 * kConfigRows) {
    return kProgramRows + kEepromRows + (address - kConfigBase) / 2;
  }
  return -1;
}

namespace {

// The HEX reader shared by ReadHexBuffer and ReadHexFile: one call per line,
// false once the parse has failed.
class HexParser {
 public:
  explicit HexParser(CProgramerPIC& programmer) : p_(programmer) {}

  bool Line(const ::Line& line) {
    ++lineNumber_;
    // A record the line buffer cannot hold is not read in part.
    if (line.cut) {
      Damaged(Format("line longer than the %d characters a record may take",
                     kMaxLine));
      return false;
    }
    const RecordFields f = ReadFields(line);
    switch (f.type) {
      case 0:
        // The image is kept in two-byte units, the first byte of a unit at
        // an even byte address. A record with an odd byte count or at an odd
        // address does not fill whole units: storing it unit by unit would
        // put its bytes one place off (or take the checksum as data), so it
        // is refused. Storing it byte by byte was the other way; it is not
        // taken because the product-code and version scan, the unit trace
        // and the rows all read the text in whole units, and PIC tools
        // write whole instructions (four bytes at a multiple of four).
        if (f.byteCount != 0 && (f.address + extended_) % 2 != 0) {
          Damaged(Format("data record at odd address 0x%X: this family "
                         "stores two-byte units",
                         f.address + extended_));
          return false;
        }
        if (f.byteCount % 2 != 0) {
          Damaged(Format("data record with odd byte count 0x%02X: this "
                         "family stores two-byte units",
                         f.byteCount));
          return false;
        }
        Data(line, f);
        break;
      case 1:  // end of file: later lines are still read
        break;
      case 2:
      case 4: {
        // The record's four data characters must be on the line.
        if (line.length < kDataPos + 4) {
          Short();
          break;
        }
        uint32_t v;
        ReadHexDigits(line.text + kDataPos, 4, 4, &v);
        extended_ = f.type == 2 ? v << 4 : v << 16;
        break;
      }
      case 3:
      case 5:  // start addresses: not for this image
        result_ = 0;
        break;
      default:
        p_.PostStatus("[Error] : Unknown hex record type!!!\r\n");
        result_ = 0;
        break;
    }
    return result_ == 1;
  }

  int result() const { return result_; }

 private:
  void Data(const ::Line& line, const RecordFields& f) {
    // Unit addresses are unsigned: (record address + extended address) / 2
    // stays below 2^31, plus at most 128 units of one record.
    uint32_t address = (f.address + extended_) / 2;
    // The units the record claims (a unit is four characters; an odd byte
    // count reads its last unit's low half from the checksum), and those
    // whose four characters lie on the line: only these are stored, and a
    // record that claims more data than its line holds fails the parse.
    const int wanted = (2 * static_cast<int>(f.byteCount) + 3) / 4;
    const int onLine = line.length > kDataPos ? (line.length - kDataPos) / 4 : 0;
    const int n = wanted < onLine ? wanted : onLine;
    // The units' values first, sixteen digits at a time where they are all
    // digits; a unit with another character reads as "%4x" reads it.
    uint16_t values[(kMaxLine - kDataPos) / 4];
    const char* const data = line.text + kDataPos;
    int k = 0;
    for (; k + 4 <= n; k += 4) {
      uint8_t b[8];
      if (hexscan::Decode16(data + 4 * k, b)) {
        for (int j = 0; j < 4; ++j) {
          values[k + j] = static_cast<uint16_t>(b[2 * j] << 8 | b[2 * j + 1]);
        }
      } else {
        for (int j = 0; j < 4; ++j) values[k + j] = ReadUnit(data + 4 * (k + j));
      }
    }
    for (; k < n; ++k) values[k] = ReadUnit(data + 4 * k);

    // A record's units are consecutive and mostly fall into one row: they
    // are stored a run at a time, one row lookup for each run.
    for (k = 0; k < n;) {
      const int index = address <= 0x7FFFFFFFu
                            ? p_.RowIndexFor(static_cast<int>(address))
                            : -1;
      if (index < 0) {
        p_.PostStatus(
            Format("[Notice] : Hex file 0x%xAddress out of range\r\n", address));
        result_ = 0;
        ++k, ++address;
        continue;
      }
      CMemory& row = *p_.memory[static_cast<size_t>(index)];
      const int offset =
          static_cast<int>(address - static_cast<uint32_t>(row.baseAddress));
      const int run = n - k < row.unitCount - offset ? n - k
                                                     : row.unitCount - offset;
      // What StoreWord does for each covered address.
      std::memcpy(row.Units() + offset, values + k,
                  static_cast<size_t>(run) * sizeof values[0]);
      row.empty = 0;
      const int last = static_cast<int>(address) + run - 1;
      if (row.rowKind == kRowProgram && last > p_.highestAddress) {
        p_.highestAddress = last;
      }
      k += run, address += static_cast<uint32_t>(run);
    }
    if (wanted > onLine) Short();
  }

  void Short() {
    p_.PostStatus("[Error] : Hex record shorter than its byte count!!\r\n");
    result_ = 0;
  }

  void Damaged(const std::string& problem) {
    p_.PostStatus("[Error] : Hex File Damaged - Line " +
                  std::to_string(lineNumber_) + " : " + problem + " \r\n");
    result_ = 0;
  }

  int lineNumber_ = 0;  // lines read so far, counted from 1

  CProgramerPIC& p_;
  uint32_t extended_ = 0;
  int result_ = 1;
};

// The product-code and version scan shared by ReadBufferInfo and
// ReadFileInfo.
class InfoScanner {
 public:
  InfoScanner(int productCodeAddress, int appVersionAddress)
      : p_(static_cast<int64_t>(productCodeAddress)),
        v_(static_cast<int64_t>(appVersionAddress)) {}

  // False ends the scan.
  bool Line(const ::Line& line) {
    const RecordFields f = ReadFields(line);
    switch (f.type) {
      case 0:
        Data(line, f);
        return !(productFound && versionFound);
      case 1:
        return true;
      case 2:
      case 4: {
        if (line.length < kDataPos + 4) return false;
        uint32_t v;
        ReadHexDigits(line.text + kDataPos, 4, 4, &v);
        extended_ = f.type == 2 ? v << 4 : v << 16;
        return true;
      }
      default:  // start addresses and unknown types end the scan
        return false;
    }
  }

  bool productFound = false;
  bool versionFound = false;
  uint16_t productCode = 0;
  uint16_t appVersion = 0;
  int versionFlag = 0;

 private:
  // Position of unit `unit` of a record at a0 on the line, or -1 when the
  // record does not cover it or its characters are not on the line.
  static int UnitPos(const ::Line& line, int64_t a0, int64_t units,
                     int64_t unit) {
    if (unit < a0 || unit >= a0 + units) return -1;
    const int64_t pos = kDataPos + 4 * (unit - a0);
    return pos + 4 <= line.length ? static_cast<int>(pos) : -1;
  }

  void Data(const ::Line& line, const RecordFields& f) {
    const int64_t a0 = (f.address + extended_) / 2;
    const int64_t units = f.byteCount / 2;
    const int pp = UnitPos(line, a0, units, p_);
    if (pp >= 0) {
      productCode = ReadSwappedUnit(line.text + pp);
      productFound = true;
    }
    const int vp = UnitPos(line, a0, units, v_);
    if (vp >= 0) {
      appVersion = ReadSwappedUnit(line.text + vp);
      // The byte after the version unit is the upper byte of the version
      // instruction: flag 1 when it is 0. A byte that is not on the line
      // cannot be confirmed as 0 and gives flag 0.
      uint32_t upper = 1;
      if (vp + 6 <= line.length &&
          ReadHexDigits(line.text + vp + 4, 2, 2, &upper) == 0) {
        upper = 1;
      }
      versionFlag = upper == 0 ? 1 : 0;
      versionFound = true;
    }
  }

  int64_t p_;
  int64_t v_;
  uint32_t extended_ = 0;
};

bool FinishInfo(CProgramerPIC& programmer, const InfoScanner& scan,
                uint16_t* productCode, uint16_t* appVersion, int* versionFlag) {
  if (!(scan.productFound && scan.versionFound)) return false;
  *productCode = scan.productCode;
  *appVersion = scan.appVersion;
  *versionFlag = scan.versionFlag;
  const std::string codeText = Format("%d", scan.productCode);
  const std::string versionText = VersionText(scan.appVersion);
  programmer.PostStatus(Format(
      "[Message] : File Info Read From Hex File (P Code:%s, APP Version : %s, "
      "Version Flag : %d)  \r\n",
      codeText.c_str(), versionText.c_str(), scan.versionFlag));
  return true;
}

}  // namespace

int CProgramerPIC::ReadHexText(HexTextSource& text) {
  PostStatus("[Message] : Reading HexFile \r\n");
  HexParser parser(*this);
  WalkPieces(text, [&](const ::Line& line) { return parser.Line(line); });
  return parser.result();
}

int CProgramerPIC::ReadHexFile() {
  PostStatus("[Message] : Reading HexFile \r\n");
  std::string text;
  if (!ReadWholeFile(hexFileName, &text)) return 0;
  HexParser parser(*this);
  WalkLines(text.data(), text.size(),
            [&](const ::Line& line) { return parser.Line(line); });
  return parser.result();
}

int CProgramerPIC::GetImageWord(int address) {
  // Only the first covering row can answer.
  const int row = RowIndexFor(address);
  int value = 0;
  if (row >= 0 && memory[row]->GetWord(address, &value) == 1) return value;
  return 0;
}

int CProgramerPIC::GetProductCode() {
  return GetImageWord(kProductCodeAddress);
}

bool CProgramerPIC::ReadTextInfo(HexTextSource& text, int productCodeAddress,
                                 uint16_t* productCode, int appVersionAddress,
                                 uint16_t* appVersion, int* versionFlag) {
  InfoScanner scan(productCodeAddress, appVersionAddress);
  WalkPieces(text, [&](const ::Line& line) { return scan.Line(line); });
  return FinishInfo(*this, scan, productCode, appVersion, versionFlag);
}

bool CProgramerPIC::ReadFileInfo(std::string path, int productCodeAddress,
                                 uint16_t* productCode, int appVersionAddress,
                                 uint16_t* appVersion, int* versionFlag) {
  std::string text;
  if (!ReadWholeFile(path, &text)) return false;
  WholeText whole(text.data(), text.size());
  return ReadTextInfo(whole, productCodeAddress, productCode,
                      appVersionAddress, appVersion, versionFlag);
}
