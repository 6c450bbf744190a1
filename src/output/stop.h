// Stop requests from a front end, in two levels. A stop request ends the
// job at its next safe point; an abort ends it at once. While the job writes
// a bootloader, stopping there would leave equipment that may never start
// again, so a stop request is held until the bootloader is complete and
// only an abort ends the writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "output/clock.h"

// The values a front end stores in its request flag.
enum StopLevel : int {
  kStopNone = 0,
  kStopRequested = 1,  // stop at the next safe point
  kStopAbort = 2,      // stop now, whatever the equipment is left holding
};

// What the job's waits consult. The front end owns the request flag and
// only ever raises it; the job decides, by holding, which level ends its
// waits. Every member may be read from any thread.
class StopGate {
 public:
  explicit StopGate(const std::atomic<int>* request = nullptr)
      : request_(request) {}

  // The level the front end asked for.
  int Level() const {
    return request_ != nullptr ? request_->load() : static_cast<int>(kStopNone);
  }
  // True when the running step must end now: any request, or only an abort
  // while stops are held.
  bool Stopping() const {
    return Level() >= (held_.load() ? kStopAbort : kStopRequested);
  }
  // True while a stop request waits for the bootloader to be complete; a
  // front end uses it to say so.
  bool Held() const { return held_.load(); }
  void Hold(bool hold) {
    if (!hold) rowsLeft_.store(-1);
    held_.store(hold);
  }

  // While stops are held the job tells, row by row, the rows it still has
  // to write and the time one row takes, so that a front end can say how
  // long a held stop waits.
  void SetRowsLeft(int rows, uint32_t msPerRow) {
    msPerRow_.store(msPerRow);
    rowsLeft_.store(rows);
  }
  // The rows the job still has to write while stops are held; -1 when it
  // has not told (or holds nothing).
  int RowsLeft() const { return rowsLeft_.load(); }
  // The time those rows are expected to take.
  uint32_t ExpectedMsLeft() const {
    const int rows = rowsLeft_.load();
    return rows > 0 ? static_cast<uint32_t>(rows) * msPerRow_.load() : 0;
  }

 private:
  const std::atomic<int>* request_;
  std::atomic<bool> held_{false};
  std::atomic<int> rowsLeft_{-1};
  std::atomic<uint32_t> msPerRow_{0};
};

// How long a held stop waits, for the operator: "about 24 seconds" (whole
// seconds rounded up, at least 1); "a few seconds" while the job has not
// told its rows.
inline std::string ExpectedWaitText(const StopGate& gate) {
  if (gate.RowsLeft() < 0) return "a few seconds";
  const uint32_t ms = gate.ExpectedMsLeft();
  const uint32_t seconds = ms > 1000 ? (ms + 999) / 1000 : 1;
  return "about " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds");
}

// Sleeps `ms` on `clock` in slices of at most `sliceMs`; false as soon as
// `gate` (when given) says the running step must end, the rest of the
// pause skipped. A stop is thus seen within one slice of a fixed pause.
inline bool PauseUnlessStopping(Clock& clock, const StopGate* gate,
                                uint32_t ms, uint32_t sliceMs) {
  const auto stopping = [gate] { return gate != nullptr && gate->Stopping(); };
  while (ms > 0) {
    if (stopping()) return false;
    const uint32_t slice = ms < sliceMs ? ms : sliceMs;
    clock.SleepMs(slice);
    ms -= slice;
  }
  return !stopping();
}
