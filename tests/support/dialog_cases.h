// What the tests of both desktop dialogs (Qt on Linux, the system's on
// Windows) share: the small firmware image they download, the check that
// texts come in order, and the table of stopping a running download with
// the questions it asks.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sample_images.h"
#include "ui/dialog_rules.h"

namespace dialogtest {

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A small PIC image: a reset vector, the product code at unit 0xC00, the
// application version at 0xC02 and a few instructions. The version flag is
// 1 when `versionUpper` (the upper byte of the version instruction) is 0.
inline std::string PicHex(uint16_t product, uint16_t appVersion, uint8_t versionUpper = 0) {
  return PicAppHex({.product = product,
                    .appVersion = appVersion,
                    .versionUpper = versionUpper,
                    .fillers = 24,
                    .filler = [](unsigned unit) {
                      const unsigned i = (unit - 0xC04) / 2;
                      return std::array<uint8_t, 3>{static_cast<uint8_t>(i + 1), 0x55, 0x02};
                    }});
}

// `parts` occur in `text` in this order.
inline ::testing::AssertionResult InOrder(const std::string& text,
                                          const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    const size_t found = text.find(p, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << p << "\nin:\n" << text;
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

// ---- stopping a running download -------------------------------------------

// The dialog's questions before a stop.
enum class Question { Stop, BootloaderStop, Abort };

// `text` is the question `q`; a bootloader's questions name the time the
// rest of the bootloader takes, from the rows left and the rate.
inline ::testing::AssertionResult IsQuestion(const std::string& text, Question q) {
  if (q == Question::Stop) {
    if (text == kStopQuestionText) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text;
  }
  std::smatch wait;
  if (!std::regex_search(text, wait, std::regex(R"(\((about [1-9][0-9]* seconds?)\))")))
    return ::testing::AssertionFailure() << "no expected time in: " << text;
  const std::string expected = q == Question::BootloaderStop ? BootloaderStopQuestionText(wait[1])
                                                             : AbortQuestionText(wait[1]);
  if (text == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << "\nis not\n" << expected;
}

struct StopCase {
  const char* name;
  bool bootloader;  // the job first replaces the target's bootloader
  // The answers to the questions of successive closings (Exit), and the
  // questions expected.
  std::vector<bool> answers;
  std::vector<Question> questions;
  bool waitsForPass;  // the dialog stays open until the held row goes on
  bool closes;        // the dialog ends closed
  bool bootloaderComplete, programmed;
};

inline void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

inline const StopCase kStopCases[] = {
    {"download_no", false, {false}, {Question::Stop}, false, false, true, true},
    {"download_yes", false, {true}, {Question::Stop}, false, true, true, false},
    {"bootloader_no", true, {false}, {Question::BootloaderStop}, false, false, true, true},
    {"bootloader_yes_waits", true, {true}, {Question::BootloaderStop}, true, true, true, false},
    {"bootloader_yes_then_no_to_abort", true, {true, false},
     {Question::BootloaderStop, Question::Abort}, true, true, true, false},
    {"bootloader_yes_then_abort", true, {true, true},
     {Question::BootloaderStop, Question::Abort}, false, true, false, false},
};

}  // namespace dialogtest
