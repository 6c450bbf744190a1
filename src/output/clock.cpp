/*
 * Implements the real clock with std::chrono's steady clock and a thread sleep, shared through one
 * lazily built instance.
 */
#include "output/clock.h"

#include <chrono>
#include <thread>

uint32_t SteadyClock::NowMs() {
  using namespace std::chrono;
  // Keeping only the low 32 bits makes the count wrap about every 49.7 days.
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
          .count());
}

void SteadyClock::SleepMs(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

SteadyClock& SteadyClock::Instance() {
  static SteadyClock clock;
  return clock;
}
