// The tray's texts on the terminal: the progress line with every unit's
// state at any width, and the summary table's columns for port names that
// are not ASCII.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tray_lines.h"

namespace {

using tray_lines::AlignColumns;
using tray_lines::DisplayColumns;
using tray_lines::TrayProgressLine;
using tray_lines::UnitProgress;
using State = UnitProgress::State;

// Sixteen units as a tray of 16 ports shows them: COM1..COM16, the first
// done, the second failed at 37%, the third stopped, the last still
// waiting, the others running.
std::vector<UnitProgress> SixteenUnits() {
  std::vector<UnitProgress> units;
  for (int i = 1; i <= 16; ++i)
    units.push_back({"COM" + std::to_string(i), State::Running, 40 + i});
  units[0].state = State::Done;
  units[1] = {"COM2", State::Failed, 37};
  units[2].state = State::Stopped;
  units[15].state = State::Waiting;
  return units;
}

TEST(TrayProgressLine, EveryUnitShowsItsStateInTheWidestFormThatFits) {
  const std::vector<UnitProgress> three = {{"COM5", State::Running, 42},
                                           {"COM6", State::Failed, 37},
                                           {"COM7", State::Done, 100}};
  const struct {
    std::vector<UnitProgress> units;
    int room;
    std::string line;
  } cases[] = {
      // Wide: names and words.
      {three, 77, "COM5 42%  COM6 failed  COM7 done"},
      {three, 32, "COM5 42%  COM6 failed  COM7 done"},
      // Narrower: short words, one blank.
      {three, 31, "COM5 42% COM6 FAIL COM7 ok"},
      // Narrower still: the units in the order of the ports, no names.
      {three, 20, "42 X ok"},
      // Not even that: the counts as far as they fit, else the first cut.
      {three, 6, "1 runn"},
      // Sixteen units on an 80-column terminal: each one's state, none
      // left out.
      {SixteenUnits(), 77, "ok X S 44 45 46 47 48 49 50 51 52 53 54 55 -"},
      // ...and on a wide one, with names.
      {SixteenUnits(), 200,
       "COM1 done  COM2 failed  COM3 stopped  COM4 44%  COM5 45%  COM6 46%  "
       "COM7 47%  COM8 48%  COM9 49%  COM10 50%  COM11 51%  COM12 52%  "
       "COM13 53%  COM14 54%  COM15 55%  COM16 -"},
      {SixteenUnits(), 40,
       "12 running, 1 done, 1 failed, 1 stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.units.size()) + " units in " +
                 std::to_string(c.room) + " columns");
    const std::string line = TrayProgressLine(c.units, c.room);
    EXPECT_EQ(line, c.line);
    EXPECT_LE(DisplayColumns(line), c.room);
  }
}

// A unit whose job failed shows that it failed, whatever percentage it
// last reported; the other units keep theirs.
TEST(TrayProgressLine, AFailedUnitShowsFailedNotItsLastPercentage) {
  for (int room : {200, 60, 20}) {
    const std::string line = TrayProgressLine(
        {{"COM5", State::Running, 42}, {"COM6", State::Failed, 37}}, room);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("37"), std::string::npos);
    EXPECT_NE(line.find("42"), std::string::npos);
  }
}

// Port names that are not ASCII: widths are the columns a terminal gives
// them, not their bytes.
TEST(TraySummary, ColumnsLineUpForPortNamesThatAreNotAscii) {
  EXPECT_EQ(DisplayColumns("/dev/ttyÜSB0"), 12);  // Ü: two bytes, one column
  EXPECT_EQ(DisplayColumns("端口5"), 5);          // wide characters: two each
  EXPECT_EQ(DisplayColumns("e\xCC\x81"), 1);      // a combining accent: none

  const std::string table = AlignColumns({{"port", "device", "outcome"},
                                          {"/dev/ttyÜSB0", "dsPIC", "failed"},
                                          {"端口5", "-", "programmed"},
                                          {"COM7", "-", "failed"}});
  EXPECT_EQ(table,
            "port          device  outcome\n"
            "/dev/ttyÜSB0  dsPIC   failed\n"
            "端口5         -       programmed\n"
            "COM7          -       failed\n");
  // Every row's last column starts at the same terminal column.
  size_t start = 0;
  for (size_t at = 0; at < table.size();) {
    const size_t end = table.find('\n', at);
    const std::string row = table.substr(at, end - at);
    const size_t last = row.find_last_of(' ') + 1;
    const int column = DisplayColumns(row.substr(0, last));
    if (at == 0) start = static_cast<size_t>(column);
    EXPECT_EQ(static_cast<size_t>(column), start) << row;
    at = end + 1;
  }
}

}  // namespace
