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
#include <memory>
#include <string>
#include <unordered_map>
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
  // Whether the text must be fed once more, from its first piece, through
  // FeedAgain before Finish: true once a data record starts below data
  // given before it. The usual file gives its data in ascending order
  // without overlap, which needs no byte kept; a record out of that order
  // may give a byte twice, and only then are all the bytes compared, in a
  // second pass.
  bool NeedsSecondPass() const { return outOfOrder_; }
  // False once the second pass has found the text damaged.
  bool FeedAgain(const uint8_t* piece, size_t length);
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

  // One past the highest byte given so far, and whether a data record
  // started below it (the line of the first that did).
  uint64_t maxEnd_ = 0;
  bool outOfOrder_ = false;
  int firstOutOfOrder_ = 0;
  // The second pass: a checker that keeps every byte and compares each
  // record with all data before it.
  bool keepsBytes_ = false;
  std::unique_ptr<HexTextChecker> second_;

  // The bytes the data records gave so far (in the second pass), 64 KiB
  // pages made on first use:
  // one bit a byte saying it was given, and its value.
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
  HexTextCheck TakeData(const uint8_t* bytes);
  HexTextCheck TakeExtendedAddress(int type, const uint8_t* head);
};
// The status line for a failed check, in the system's style:
// "[Error] : ..." naming the line number and the problem, ending "\r\n".
std::string HexCheckStatusLine(const HexTextCheck& check);
