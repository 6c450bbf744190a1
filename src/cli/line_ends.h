// The line end of the console. The status texts carry the equipment's own
// "\r\n", which the process log keeps byte for byte; on the terminal and in
// a pipe this front end (which runs on POSIX systems only) ends its lines
// in "\n", so that `grep 'Done !!$'`, `sed` and `wc -l` read them as lines.
#pragma once

#include <string>

// `text` with every "\r\n" as "\n". A lone "\r" (the progress bar's return
// to the line start) stays.
inline std::string ConsoleLineEnds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}
