#include "target/ack_wait.h"

AckAnswer WaitForAck(CCommChannel& channel, Clock& clock, uint32_t windowMs) {
  const uint32_t start = clock.NowMs();
  for (;;) {
    if (channel.BytesAvailable() > 0) {
      uint8_t b = 0xFF;
      if (channel.Receive(&b, 1) == 1) {
        if (b == kCommandAck) return AckAnswer::Accepted;
        if (b == kCommandNack) return AckAnswer::Refused;
        continue;  // noise: keep listening
      }
    }
    if (clock.NowMs() - start >= windowMs) return AckAnswer::Silent;
    clock.SleepMs(1);
  }
}
