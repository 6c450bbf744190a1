#include "target/fixed_reply.h"

namespace {

// Reads taken one after the other while dropping bytes before the time is
// looked at again: a line that babbles must not hold the wait. Each asks
// for no more than the shortest reply (the device ID's 8 bytes).
constexpr int kDrainReads = 64;
constexpr int kDrainBytes = 8;

}  // namespace

LineWatch::LineWatch(CCommChannel& channel, Clock& clock, const StopGate* gate)
    : channel_(channel), clock_(clock), gate_(gate), lastByteMs_(clock.NowMs()) {}

bool LineWatch::Flush() {
  // What the flush throws away is not seen, so a flush that finds bytes
  // waiting counts as a byte seen now. One that finds none leaves the
  // quiet time as it was: only a byte that came in the instant between the
  // look and the flush could go unseen, and the rest of whatever sent it
  // is still to come and will be seen.
  if (channel_.BytesAvailable() > 0) lastByteMs_ = clock_.NowMs();
  return channel_.FlushRx();
}

bool LineWatch::AwaitQuiet() {
  const uint32_t start = clock_.NowMs();
  uint8_t scratch[kDrainBytes];
  for (;;) {
    if (Stopping()) return false;
    for (int k = 0; k < kDrainReads && channel_.BytesAvailable() > 0; ++k) {
      if (channel_.Receive(scratch, static_cast<int>(sizeof scratch)) <= 0) break;
      Seen();
    }
    const uint32_t now = clock_.NowMs();
    if (now - lastByteMs_ >= kQuietMs) break;
    // A line that never falls silent does not hold the request for good.
    if (now - start >= kQuietLimitMs) break;
    clock_.SleepMs(1);
  }
  // A byte that slips in between the last look and here goes with the
  // flush: whatever it is, it came before the request.
  Flush();
  return true;
}

ReplyEnd TakeReply(LineWatch& watch, const uint8_t* request, int requestSize,
                   uint8_t* reply, int size, uint32_t windowMs,
                   uint32_t guardMs) {
  CCommChannel& channel = watch.channel();
  Clock& clock = watch.clock();
  channel.Send(request, requestSize);
  const uint32_t start = clock.NowMs();
  uint32_t lastMs = start;
  int got = 0;
  for (;;) {
    if (watch.Stopping()) return ReplyEnd::Stopped;
    if (channel.BytesAvailable() > 0) {
      if (got < size) {
        const int n = channel.Receive(reply + got, size - got);
        if (n > 0) got += n;
      }
      if (got == size && channel.BytesAvailable() > 0) {
        // One byte more than the reply holds.
        uint8_t extra = 0;
        if (channel.Receive(&extra, 1) == 1) {
          watch.Seen();
          return ReplyEnd::Misaligned;
        }
      }
      lastMs = clock.NowMs();
      watch.Seen();
    }
    const uint32_t now = clock.NowMs();
    if (got == size) {
      if (now - lastMs >= guardMs) return ReplyEnd::Taken;
    } else if (now - start >= windowMs) {
      return ReplyEnd::Incomplete;
    }
    clock.SleepMs(1);
  }
}

bool IsGotoInstruction(const uint8_t* r) {
  // r0 r1 r2: the upper, middle and lower byte of the GOTO's first word;
  // r3 r4 r5 those of its second word, which holds the upper address bits.
  return r[0] == 0x04 && (r[2] & 0x01) == 0 && r[3] == 0x00 && r[4] == 0x00 &&
         r[5] <= 0x7F;
}
