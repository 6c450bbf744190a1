// The texts a tray of units shows on the terminal: the progress line with
// every unit's state, and the summary table. Widths are counted in the
// columns a terminal gives the text, not in bytes: a port named by a path
// may hold any UTF-8 ("/dev/serial/by-id/usb-Müller_...").
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/terminal.h"
#include "cli/utf8.h"

namespace tray_lines {

// The columns `text` takes on a terminal; a byte that is not UTF-8 takes
// one (the terminal shows a replacement character).
inline int DisplayColumns(const std::string& text) {
  int columns = 0;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = DecodeUtf8(text, i);
    if (c.length == 0) {
      ++columns;
      ++i;
      continue;
    }
    columns += CodePointColumns(c.codePoint);
    i += c.length;
  }
  return columns;
}

// The longest head of `text` that takes at most `columns` columns, never
// cutting a UTF-8 sequence.
inline std::string CutToColumns(const std::string& text, int columns) {
  int used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = DecodeUtf8(text, i);
    const size_t length = c.length == 0 ? 1 : c.length;
    const int width = c.length == 0 ? 1 : CodePointColumns(c.codePoint);
    if (used + width > columns) break;
    used += width;
    i += length;
  }
  return text.substr(0, i);
}

// `rows` as a table: every column but the last padded to its widest entry
// (in display columns) plus two blanks; a line each, ending in '\n'.
inline std::string AlignColumns(
    const std::vector<std::vector<std::string>>& rows) {
  std::vector<int> width;
  for (const auto& row : rows) {
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (size_t c = 0; c + 1 < row.size(); ++c)
      width[c] = std::max(width[c], DisplayColumns(row[c]));
  }
  std::string text;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      text += row[c];
      if (c + 1 < row.size()) {
        text += std::string(
            static_cast<size_t>(width[c] - DisplayColumns(row[c]) + 2), ' ');
      }
    }
    text += "\n";
  }
  return text;
}

// One unit on the progress line.
struct UnitProgress {
  enum class State { Waiting, Running, Done, Failed, Stopped };
  std::string name;  // its port's label ("COM5", "/dev/ttyUSB0")
  State state = State::Waiting;
  int percent = 0;  // while running
};

// The progress line of a tray: every unit's state, in the order of the
// ports, in at most `room` columns. The widest form that fits is taken:
//   "COM5 42%  COM6 done  COM7 failed  COM8 stopped  COM9 -"
//   "COM5 42% COM6 ok COM7 FAIL COM8 stop COM9 -"
//   "42 ok X S -"  (names left out: the units in the order of the ports)
//   "1 running, 1 done, 1 failed, 1 stopped, 1 waiting"
// the counts as far as they fit, and, when not even the first fits, it cut. A unit whose job has
// ended shows how it ended, never its last percentage.
inline std::string TrayProgressLine(const std::vector<UnitProgress>& units,
                                    int room) {
  using State = UnitProgress::State;
  if (room <= 0) return "";
  struct Form {
    bool names;
    const char* separator;
    const char* done;
    const char* failed;
    const char* stopped;
    const char* percentSign;
  };
  static const Form kForms[] = {
      {true, "  ", "done", "failed", "stopped", "%"},
      {true, " ", "ok", "FAIL", "stop", "%"},
      {false, " ", "ok", "X", "S", ""},
  };
  for (const Form& form : kForms) {
    std::string line;
    for (const UnitProgress& u : units) {
      std::string state;
      switch (u.state) {
        case State::Waiting: state = "-"; break;
        case State::Running:
          state = std::to_string(u.percent) + form.percentSign;
          break;
        case State::Done: state = form.done; break;
        case State::Failed: state = form.failed; break;
        case State::Stopped: state = form.stopped; break;
      }
      if (!line.empty()) line += form.separator;
      line += form.names ? u.name + " " + state : state;
    }
    if (DisplayColumns(line) <= room) return line;
  }
  int count[5] = {0, 0, 0, 0, 0};
  for (const UnitProgress& u : units) ++count[static_cast<int>(u.state)];
  static const char* const kStateNames[5] = {"waiting", "running", "done",
                                             "failed", "stopped"};
  std::string line, first;
  for (int s : {1, 2, 3, 4, 0}) {
    if (count[s] == 0) continue;
    const std::string item = std::to_string(count[s]) + " " + kStateNames[s];
    if (first.empty()) first = item;
    const std::string longer = line.empty() ? item : line + ", " + item;
    if (DisplayColumns(longer) > room) break;
    line = longer;
  }
  return line.empty() ? CutToColumns(first, room) : line;
}

}  // namespace tray_lines
