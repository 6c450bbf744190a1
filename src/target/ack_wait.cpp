#include "target/ack_wait.h"

namespace {

// Noise bytes read one after the other before the wait pauses for 1 ms: a
// line that babbles faster than it can be read must not take a whole core.
constexpr int kNoiseRun = 64;

}  // namespace

AckAnswer WaitForAck(CCommChannel& channel, Clock& clock, uint32_t windowMs,
                     const StopGate* gate) {
  const uint32_t start = clock.NowMs();
  for (;;) {
    // The window and the stop request are looked at before every byte, so
    // that no stream of noise, however fast, holds the wait.
    for (int run = 0; run < kNoiseRun; ++run) {
      if (gate != nullptr && gate->Stopping()) return AckAnswer::Stopped;
      const bool late = clock.NowMs() - start >= windowMs;
      uint8_t b = 0xFF;
      if (channel.BytesAvailable() <= 0 || channel.Receive(&b, 1) != 1) {
        if (late) return AckAnswer::Silent;
        break;
      }
      if (b == kCommandAck) return AckAnswer::Accepted;
      if (b == kCommandNack) return AckAnswer::Refused;
      if (late) return AckAnswer::Silent;  // noise to the end
    }
    clock.SleepMs(1);
  }
}

uint32_t WireTimeMs(int bytes, int baud) {
  if (bytes <= 0 || baud <= 0) return 0;
  return static_cast<uint32_t>(
      (static_cast<uint64_t>(bytes) * 10 * 1000 + static_cast<uint64_t>(baud) - 1) /
      static_cast<uint64_t>(baud));
}

uint32_t ReplyWindowMs(uint32_t windowMs, int replyBytes, int baud) {
  if (baud <= 0 || baud >= kReplyWindowFullRate) return windowMs;
  return windowMs + WireTimeMs(replyBytes, baud);
}
