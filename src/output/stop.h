// Stop requests from a front end, in two levels. A stop request ends the
// job at its next safe point; an abort ends it at once. While the job writes
// a bootloader, stopping there would leave equipment that may never start
// again, so a stop request is held until the bootloader is complete and
// only an abort ends the writing.
#pragma once

#include <atomic>
#include <cstdint>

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
  void Hold(bool hold) { held_.store(hold); }

 private:
  const std::atomic<int>* request_;
  std::atomic<bool> held_{false};
};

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
