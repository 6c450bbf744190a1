// The clock seam: the millisecond clock the protocol layers time their waits
// with. The real one is SteadyClock; the tests supply their own.
#pragma once

#include <cstdint>

// The millisecond clock of the protocol layers. NowMs() wraps like a 32-bit
// tick counter; elapsed times are computed with unsigned subtraction.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t NowMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
};

// The real clock: a monotonic millisecond counter and a thread sleep.
class SteadyClock final : public Clock {
 public:
  uint32_t NowMs() override;
  void SleepMs(uint32_t ms) override;
  // One shared instance for code that has no clock of its own to hand.
  static SteadyClock& Instance();
};
