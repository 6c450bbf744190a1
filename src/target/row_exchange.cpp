#include "target/row_exchange.h"

#include "target/ack_wait.h"
#include "target/format.h"

int WriteRowAcknowledged(CMemory& row, CCommChannel& channel, Clock& clock,
                         std::FILE* trace, const RowAckTrace& words,
                         const std::function<int()>& sendOnce) {
  for (int attempt = 0; attempt < kRowAttempts; ++attempt) {
    if (row.stopGate != nullptr && row.stopGate->Stopping()) return 1;
    // The input was emptied just before (by the caller, or after the failed
    // try): nothing that came before the row can pass for its
    // acknowledgement.
    const uint32_t rowStart = clock.NowMs();
    const int rowBytes = sendOnce();
    const AckAnswer ack = WaitForRowAck(
        channel, clock, rowStart, clock.NowMs(), rowBytes, row.baudRate,
        ReplyWindowMs(kAckWindowMs, 1, row.baudRate) +
            channel.ReplyAllowanceMs(),
        row.stopGate);
    if (ack == AckAnswer::Stopped) return 1;  // the caller says why
    if (ack == AckAnswer::Accepted) {
      Trace(trace, words.accepted);
      Trace(trace, "\n\n");
      return 0;
    }
    if (ack == AckAnswer::Refused) {
      Trace(trace, words.refused);
      Trace(trace, "\n\n");
    }
    // A late answer must not pass for the next try's.
    clock.SleepMs(5);
    if (!channel.FlushRx()) {
      Trace(trace, "FlushRX fail!!");
      Trace(trace, "\n\n");
      return 1;
    }
    Trace(trace, words.retrying);
  }
  Trace(trace, "\n\n");
  return 1;
}

void TraceRowBytes(std::FILE* trace, const uint8_t* bytes, int count) {
  if (trace == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (i % 16 == 0) std::fputs("\n", trace);
    std::fprintf(trace, "%02x", bytes[i]);
  }
  std::fflush(trace);
}
