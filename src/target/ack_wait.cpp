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

AckAnswer WaitForRowAck(CCommChannel& channel, Clock& clock,
                        uint32_t rowStartMs, uint32_t sentMs, int rowBytes,
                        int baud, uint32_t windowMs, const StopGate* gate) {
  const uint32_t wire = WireTimeMs(rowBytes, baud);
  const uint32_t crossed = rowStartMs + wire;
  const uint32_t opens =
      static_cast<int32_t>(crossed - sentMs) > 0 ? crossed : sentMs;
  // Until the row has nearly crossed, whatever arrives is dropped. The
  // time is looked at just before each flush, and the row's own answer
  // cannot come before the row has crossed, kStaleMarginMs after the last
  // flush at the latest, so the flushes never take it.
  if (wire > kStaleMarginMs) {
    const uint32_t staleUntil = crossed - kStaleMarginMs;
    for (;;) {
      if (gate != nullptr && gate->Stopping()) return AckAnswer::Stopped;
      if (static_cast<int32_t>(clock.NowMs() - staleUntil) >= 0) break;
      if (channel.BytesAvailable() > 0) channel.FlushRx();
      clock.SleepMs(1);
    }
  }
  const uint32_t now = clock.NowMs();
  const uint32_t closes = opens + windowMs;
  const uint32_t left =
      static_cast<int32_t>(closes - now) > 0 ? closes - now : 0;
  return WaitForAck(channel, clock, left, gate);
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
