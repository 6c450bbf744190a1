// A whole-text check of Intel HEX, run on a converted firmware file or a
// bootloader image before anything reads it: every record well formed, its
// byte count matching its line, its checksum right, and an end-of-file
// record closing the text. The readers themselves stay lenient; this check
// is what refuses a damaged or cut-off file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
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
};
// The status line for a failed check, in the system's style:
// "[Error] : ..." naming the line number and the problem, ending "\r\n".
std::string HexCheckStatusLine(const HexTextCheck& check);
