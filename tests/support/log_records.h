// Reading the process log back in the tests: the texts of its records.
#pragma once

#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <string>
#include <vector>

// The texts of the log's records, each checked for the record format:
// timestamp, " >> ", the text, one blank; records follow each other
// directly.
inline std::vector<std::string> LogRecordTexts(const std::string& log) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \(\d\d:\d\d:\d\d\) >> )");
  std::vector<std::string> texts;
  auto it = std::sregex_iterator(log.begin(), log.end(), stamp);
  const auto end = std::sregex_iterator();
  EXPECT_TRUE(it != end);
  if (it == end) return texts;
  EXPECT_EQ(it->position(), 0);
  while (it != end) {
    const size_t from = static_cast<size_t>(it->position() + it->length());
    auto next = std::next(it);
    const size_t to =
        next == end ? log.size() : static_cast<size_t>(next->position());
    std::string text = log.substr(from, to - from);
    EXPECT_FALSE(text.empty());
    if (!text.empty()) {
      EXPECT_EQ(text.back(), ' ');  // the record's tail blank
      text.pop_back();
    }
    texts.push_back(text);
    it = next;
  }
  return texts;
}
