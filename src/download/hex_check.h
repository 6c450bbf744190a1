// A whole-text check of Intel HEX, run on a converted firmware file or a
// bootloader image before anything reads it: every record well formed, its
// byte count matching its line, its checksum right, and an end-of-file
// record closing the text. Beyond the form, the text must have one meaning:
// at least one data record, no byte given twice with different values,
// extended-address records with address field 0000, and no record running
// past the end of a type 02 segment. The readers themselves stay lenient;
// this check is what refuses a damaged, cut-off or ambiguous file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
struct HexTextCheck {
  bool ok = true;        // the whole text is sound Intel HEX
  int line = 0;          // first bad line, counted from 1 (0 when ok)
  std::string problem;   // what is wrong with it, in plain words
};
// Checks the whole converted text of a firmware file or bootloader image.
HexTextCheck CheckHexText(const uint8_t* text, size_t length);

// The same check over text handed over in pieces, each piece but the last
// ending just after a line end (see HexTextSource): Feed every piece in
// order, then Finish gives what CheckHexText gives for the whole text.
class HexTextChecker {
 public:
  // False once the text is found damaged (the remaining pieces need not be
  // fed).
  bool Feed(const uint8_t* piece, size_t length);
  HexTextCheck Finish() const;

 private:
  HexTextCheck result_;
  int line_ = 0;           // lines so far
  bool endSeen_ = false;
  // The first record after the latest end-of-file record (0: none).
  int openAfterEnd_ = 0;
  int lastEnd_ = 0;        // line of the latest end-of-file record
  bool dataSeen_ = false;  // any data record so far

  // Byte address where the latest type 02 or 04 record puts offset 0, and
  // whether it was a segment (type 02) record.
  uint64_t extended_ = 0;
  bool segment_ = false;

  // The bytes the data records gave so far. The usual file gives them in
  // ascending order without overlap: while every record starts at or above
  // the end of all data before it, no byte can have been given twice, and
  // the bytes are only appended, in runs of adjacent records, to one flat
  // buffer (kept for a later record that does overlap). The first record
  // that starts below that end moves them into 64 KiB pages with a bit a
  // byte saying it was given, where every later record is compared.
  struct Run {
    uint64_t start;  // address of the run's first byte
    uint64_t end;    // one past its last
    size_t at;       // where its bytes begin in the buffer
  };
  std::vector<Run> runs_;
  struct FreeBytes {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, FreeBytes> bytes_;
  size_t size_ = 0, capacity_ = 0;
  uint64_t maxEnd_ = 0;  // one past the highest byte given so far
  bool paged_ = false;   // the bytes have moved into pages
  void Append(uint64_t address, const uint8_t* data, unsigned count);
  void MoveToPages();

  struct Page {
    uint64_t given[65536 / 64] = {};
    uint8_t value[65536];
  };
  std::unordered_map<uint64_t, std::unique_ptr<Page>> pages_;
  uint64_t lastKey_ = ~uint64_t{0};
  Page* lastPage_ = nullptr;
  Page& PageFor(uint64_t key);
  // Records the bytes of one data record; damage when one of them was given
  // before with another value.
  HexTextCheck Store(uint64_t address, const uint8_t* data, unsigned count);
};
// The status line for a failed check, in the system's style:
// "[Error] : ..." naming the line number and the problem, ending "\r\n".
std::string HexCheckStatusLine(const HexTextCheck& check);
