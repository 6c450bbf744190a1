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
// The status line for a failed check, in the system's style:
// "[Error] : ..." naming the line number and the problem, ending "\r\n".
std::string HexCheckStatusLine(const HexTextCheck& check);
