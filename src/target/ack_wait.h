// The acknowledgement both bootloaders give for a row: one byte, 0x01 for
// accepted and 0x00 for refused; any other byte is ignored. Also the rule
// that widens reply windows at slow line rates.
#pragma once

#include <cstdint>

#include "output/clock.h"
#include "output/sink.h"
#include "output/stop.h"
#include "serial/channel.h"

enum class AckAnswer { Accepted, Refused, Silent, Stopped };

constexpr uint8_t kCommandAck = 0x01;
constexpr uint8_t kCommandNack = 0x00;
constexpr uint32_t kAckWindowMs = 500;

// Waits up to `windowMs` after now for 0x01 or 0x00, skipping other bytes.
// Bytes are received one at a time. The window ends the wait whatever
// arrives and however fast, and a line that babbles gets a 1 ms pause every
// 64 bytes, so neither the window nor the processor is lost to it. A byte
// already there when the window ends still counts. `gate`, when given,
// ends the wait with Stopped.
AckAnswer WaitForAck(CCommChannel& channel, Clock& clock,
                     uint32_t windowMs = kAckWindowMs,
                     const StopGate* gate = nullptr);

// A byte that arrives this long or more before a row can have crossed the
// wire cannot be the row's acknowledgement. The protocol clocks count whole
// milliseconds (a tick is 1 ms), so 3 ms is more than two ticks.
constexpr uint32_t kStaleMarginMs = 3;

// The acknowledgement of a row whose first byte was sent at `rowStartMs`
// and whose send returned at `sentMs`: `rowBytes` bytes in all at `baud`.
// The row cannot be answered before it has crossed the wire, which on a
// pseudo-terminal or a buffering USB adapter is long after the send
// returned; so the window of `windowMs` starts at the later of `sentMs`
// and the row's start plus its time on the wire. (On one signal wire the
// send returns only once the row's echo has been read back, which that
// rule covers.) Bytes that arrive before the row's start plus its wire
// time less kStaleMarginMs are stale (a late acknowledgement of an earlier
// copy, noise) and are dropped. At an unknown rate (0) the window starts
// when the send returned, and nothing is taken for stale.
AckAnswer WaitForRowAck(CCommChannel& channel, Clock& clock,
                        uint32_t rowStartMs, uint32_t sentMs, int rowBytes,
                        int baud, uint32_t windowMs,
                        const StopGate* gate = nullptr);

// Below this rate a reply may need longer on the wire than its window
// allows; from it on every window stays as the protocol gives it.
constexpr int kReplyWindowFullRate = 19200;

// The time `bytes` bytes take on the wire at `baud` (10 bits each),
// rounded up; 0 for an unknown rate.
uint32_t WireTimeMs(int bytes, int baud);

// `windowMs` widened by the wire time of a `replyBytes` reply when `baud`
// is below 19200; unchanged otherwise (and for an unknown rate, 0).
uint32_t ReplyWindowMs(uint32_t windowMs, int replyBytes, int baud);
