// The one place a channel is made for a port: both front ends and the
// tests that run a job over a real device go through MakePortChannel.
#pragma once

#include <memory>

#include "output/clock.h"
#include "output/sink.h"
#include "serial/channel.h"
#include "serial/port_address.h"

// A fresh, closed channel to `port`. `prompt` shows the channel's own
// message boxes, `diagnostics` (may be null) takes its log-only lines,
// `clock` times its waits.
//
// A serial device or a COM port gets a CSerialPort, a network port
// (rfc2217://host:port) a CNetworkPort; in a build that reaches no network
// ports the latter refuses every Open, its LastError() saying so.
std::unique_ptr<CCommChannel> MakePortChannel(
    const PortAddress& port, OperatorPrompt& prompt,
    StatusSink* diagnostics = nullptr,
    Clock& clock = SteadyClock::Instance());
