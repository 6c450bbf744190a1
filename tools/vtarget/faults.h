// The faults the virtual target can play (tools/vtarget/README.md, "Faults").
#pragma once

#include <cstdint>

namespace vtarget {

// Fault injection. Every knob is off by default; the random ones draw from
// a generator seeded with `seed`, so a run is repeatable.
struct Faults {
  // Refuse (0x00) the nackRow-th row write (1-based, counted over
  // acknowledged row writes of any kind, so retries are the same row)
  // nackTimes times before accepting it. 0: never.
  int nackRow = 0;
  int nackTimes = 0;
  // Probability that an acknowledgement is not sent (the row is written).
  double dropAck = 0.0;
  // Probability that 1..3 garbage bytes (never 0x00 / 0x01) precede an ACK.
  double garbageBeforeAck = 0.0;
  // When not 0: every reply of more than one byte leaves in 2..4 pieces,
  // splitReplyMs apart.
  uint32_t splitReplyMs = 0;
  // One stray byte (kStrayByte) on the line just before the reply to the
  // request strayRequest (0x09, 0x10, 0x11 or 0x02), for the first
  // strayTimes such replies. 0: never.
  uint8_t strayRequest = 0;
  int strayTimes = 0;
  // When not 0: every reply to lateRequest (0x09, 0x10, 0x11 or 0x02)
  // leaves lateReplyMs after the request, in 2..4 pieces lateReplyMs apart.
  uint8_t lateRequest = 0;
  uint32_t lateReplyMs = 0;
  // PIC: program memory starts erased at address 0 too, so the reset
  // vector a read returns is no GOTO (a unit whose vector was lost).
  bool erasedResetVector = false;
  // Noise bytes (never 0x0A) sent half the reset delay before the 0x0A.
  int noiseBeforeAnnounce = 0;
  // The ID reply carries a device ID / process ID pair that no row has.
  bool unknownId = false;
  // No reply to 0x10.
  bool noVersionReply = false;
  // When >= 0 (and below 1536): the 0x02 reply has only this many bytes.
  int shortRead = -1;
  // Store the corruptRow-th acknowledged row write (1-based, counted like
  // nackRow) with one byte changed, and acknowledge it as written: the
  // middle instruction's first byte (d0) of a PIC program row, the middle
  // byte of any other row, inverted. 0: never.
  int corruptRow = 0;
  // Acknowledge the staleAckRow-th acknowledged row write twice, the second
  // 0x01 kStaleAckMs after the first, and refuse the row write after it
  // (not written; its 0x00 follows the late 0x01). 0: never.
  int staleAckRow = 0;
  // When >= 0: after this many acknowledged row writes the target hangs up
  // (goes silent for good; the pty program closes its side).
  int hangUpAfterRows = -1;
  uint32_t seed = 1;
};

// The stray byte: the first byte of a GOTO as a read returns it, so that
// a read reply shifted by it still starts like a reset vector.
constexpr uint8_t kStrayByte = 0x04;

// How late the doubled acknowledgement of Faults::staleAckRow comes.
constexpr uint32_t kStaleAckMs = 30;

}  // namespace vtarget
