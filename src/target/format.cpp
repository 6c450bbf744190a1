/*
 * Formats what the target families report: printf into a 256-byte buffer, versions in thousandths
 * as one-decimal text, and trace items flushed at once.
 */
#include "target/format.h"

#include <cstdarg>

std::string Format(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  // Output longer than the buffer is cut to 255 characters but stays NUL-terminated.
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

std::string VersionText(uint16_t thousandths) {
  return Format("%0.1f",
                static_cast<double>(static_cast<float>(thousandths) / 1000.0f));
}

void Trace(std::FILE* trace, const char* text) {
  if (trace == nullptr) return;
  std::fputs(text, trace);
  std::fflush(trace);
}
