/*
 * Turns the one-wire echo read back after a send into a log-only notice: a short echo is reported
 * first, by its count, otherwise the first differing byte, by its one-based position and both hex
 * values.
 */
#include "serial/echo_check.h"

#include <cstdio>

std::string EchoNotice(const uint8_t* sent, const uint8_t* echo, int got,
                       int count) {
  char line[200];
  if (got < count) {
    std::snprintf(line, sizeof line,
                  "[Notice] : One-wire echo incomplete: %d of %d bytes came "
                  "back. Check the signal wiring and the Interface Type \r\n",
                  got, count);
    return line;
  }
  // Reached only when got is at least count, so echo holds all count bytes; sent 0x55 0xAA and
  // back 0x55 0xAB gives "byte 2 of 2".
  for (int i = 0; i < count; ++i) {
    if (echo[i] != sent[i]) {
      std::snprintf(line, sizeof line,
                    "[Notice] : One-wire echo differs at byte %d of %d "
                    "(sent 0x%02X, back 0x%02X). Check the signal wiring "
                    "and the Interface Type \r\n",
                    i + 1, count, sent[i], echo[i]);
      return line;
    }
  }
  return {};
}
