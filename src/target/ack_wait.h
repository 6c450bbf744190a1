// The acknowledgement both bootloaders give for a row: one byte, 0x01 for
// accepted and 0x00 for refused; any other byte is ignored.
#pragma once

#include <cstdint>

#include "output/sink.h"
#include "serial/channel.h"

enum class AckAnswer { Accepted, Refused, Silent };

constexpr uint8_t kCommandAck = 0x01;
constexpr uint8_t kCommandNack = 0x00;
constexpr uint32_t kAckWindowMs = 500;

// Waits up to `windowMs` after now for 0x01 or 0x00, skipping other bytes.
// Polls the channel with a 1 ms pause between empty polls, so no core spins;
// a byte that is there when the window ends still counts.
AckAnswer WaitForAck(CCommChannel& channel, Clock& clock,
                     uint32_t windowMs = kAckWindowMs);
