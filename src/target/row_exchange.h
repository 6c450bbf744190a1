// The acknowledged row write both bootloaders take: the row is sent, the
// bootloader answers one byte (0x01 accepted, 0x00 refused), and a row that
// is refused or not answered is sent again after a quiet line, at most 5
// times in all. The families differ only in what they send for a row and in
// the words of the row-write trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "output/clock.h"
#include "serial/channel.h"
#include "target/programmer.h"

// Tries of one row before its write fails.
inline constexpr int kRowAttempts = 5;

// The trace items a family writes for the answers to a row.
struct RowAckTrace {
  const char* accepted;  // the row was acknowledged
  const char* refused;   // the bootloader answered 0x00
  const char* retrying;  // written before the row is sent again
};

// Sends `row` through `sendOnce` until the bootloader accepts it: before
// each try the row's stop request is looked at, and the input must have
// been emptied by the caller before the first. `sendOnce` sends the row
// once (tracing it) and returns the bytes it sent. 0 accepted, 1 failed
// (refused or unanswered 5 times, the input could not be emptied, or the
// stop request ended it: the caller says why). `trace` may be null.
int WriteRowAcknowledged(CMemory& row, CCommChannel& channel, Clock& clock,
                         std::FILE* trace, const RowAckTrace& words,
                         const std::function<int()>& sendOnce);

// Writes `count` bytes to the trace as hex, 16 to a line, each line begun
// with a line end; flushed at once. Does nothing without a trace file.
void TraceRowBytes(std::FILE* trace, const uint8_t* bytes, int count);
