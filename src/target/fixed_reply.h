// Taking a reply of a fixed size (device ID, version, version addresses,
// program memory read) so that nothing else on the line can pass for it.
//
// Before a request the line must have been quiet: no byte for 50 ms (at
// most 1 s of waiting, reading and dropping what comes), then the input is
// emptied, so neither noise nor the tail of an earlier, late reply is taken
// for the start of this one. The reply is then taken as it arrives, in as
// many pieces as it comes, within its window. Once it is complete the line
// is watched a little longer: a byte more than the reply's size means the
// bytes taken were not aligned with the reply (a stray byte before it, or
// leftovers of an earlier one), and the attempt has failed.
#pragma once

#include <cstdint>

#include "output/clock.h"
#include "output/stop.h"
#include "serial/channel.h"

// No byte for this long makes the line quiet.
constexpr uint32_t kQuietMs = 50;
// The longest a request waits for a quiet line before it goes out anyway.
constexpr uint32_t kQuietLimitMs = 1000;

// Knows when the host last saw a byte on the line (or emptied the input,
// which may have thrown one away unseen), so that the quiet time before a
// request counts the quiet time that has already passed: a request that
// follows a pause on a silent line waits no longer. Sound because nothing
// but this watch reads the line between its own looks: a byte that came
// since is still waiting in the input.
class LineWatch {
 public:
  LineWatch(CCommChannel& channel, Clock& clock, const StopGate* gate);
  // Empties the input; when it held bytes, the line counts as quiet only
  // from now. False when the channel refused.
  bool Flush();
  // Waits until no byte came for kQuietMs (reading and dropping what
  // comes), at most kQuietLimitMs, then empties the input. False when the
  // stop request ends the wait.
  bool AwaitQuiet();
  // A byte was seen now.
  void Seen() { lastByteMs_ = clock_.NowMs(); }
  bool Stopping() const { return gate_ != nullptr && gate_->Stopping(); }

  CCommChannel& channel() { return channel_; }
  Clock& clock() { return clock_; }

 private:
  CCommChannel& channel_;
  Clock& clock_;
  const StopGate* gate_;
  uint32_t lastByteMs_;
};

enum class ReplyEnd {
  Taken,       // exactly `size` bytes, and nothing after them
  Incomplete,  // fewer than `size` bytes when the window closed
  Misaligned,  // more bytes than `size`: not this request's reply alone
  Stopped,     // the stop request ended the wait
};

// Sends `request` and takes its reply of exactly `size` bytes into `reply`
// (the bytes go there however the attempt ends). The reply must be complete
// `windowMs` after the send at the latest, in one piece or in several;
// after its last byte the line must then stay quiet for `guardMs`, or the
// attempt is Misaligned. The caller waits for a quiet line first
// (LineWatch::AwaitQuiet).
ReplyEnd TakeReply(LineWatch& watch, const uint8_t* request, int requestSize,
                   uint8_t* reply, int size, uint32_t windowMs,
                   uint32_t guardMs);

// The first two instructions of a PIC target's program memory, as a 0x02
// read returns them (upper byte of each first), hold the reset vector: a
// GOTO whose first word is 0x04 aaaaaa (aaaaaa even) and whose second word
// is 0x0000 00bb (bb at most 0x7F).
bool IsGotoInstruction(const uint8_t* r);
