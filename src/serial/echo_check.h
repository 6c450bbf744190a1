// The check of the one-wire echo, shared by the channels that read it back.
#pragma once

#include <cstdint>
#include <string>

// The log-only notice for an echo of `got` bytes (in `echo`) of the
// `count` bytes sent (in `sent`): missing bytes or the first that differs;
// "" when the echo is whole and equal.
std::string EchoNotice(const uint8_t* sent, const uint8_t* echo, int got,
                       int count);
