// The byte channel between the download job and the target's bootloader.
// Reads never wait: the protocol layers poll BytesAvailable() against their
// own clocks.
#pragma once

#include <cstdint>
#include <string>

#include "output/stop.h"

class CCommChannel {
 public:
  virtual ~CCommChannel() = default;
  // Opens the port the channel was made for (MakePortChannel,
  // channel_factory.h) at `baud`, raw 8N1, DTR/RTS off. `signalType` 1
  // means one signal wire: Send() then discards the echo of what it sent.
  // Returns 1 when open and configured, 0 when not (nothing stays open
  // then).
  virtual int Open(int baud, int signalType) = 0;
  // Closes the channel; safe when already closed. Never discards bytes that
  // Send() handed over.
  virtual void Close() = 0;
  // Makes sure nothing sent is left pending; false when not open or refused.
  virtual bool FlushTx() = 0;
  // Discards received, unread bytes; false when not open or refused.
  virtual bool FlushRx() = 0;
  // Writes `count` bytes; returns the number written, 0 on failure.
  virtual int Send(const uint8_t* data, int count) = 0;
  // Copies up to `size` bytes that have already arrived; never waits.
  virtual int Receive(uint8_t* buffer, int size) = 0;
  // Bytes waiting to be received; never waits; 0 when closed.
  virtual int BytesAvailable() = 0;
  // Lets a stop request end a Send or a drain that waits for the line
  // (not owned; null: nothing ends them early). A channel whose writes
  // never wait may ignore it.
  virtual void SetStopGate(const StopGate* /*gate*/) {}
  // Why the last Open failed, for the operator (the device and the
  // system's reason); "" when it did not fail or the channel has nothing to
  // add to "Port Open Fail" (a channel inside this process).
  virtual std::string LastError() const { return {}; }
  // How much longer than on a local line an answer may take to come back
  // through this channel once the target has sent it (a network's round
  // trip and the server's holding time); 0 for a local port. Every reply
  // window adds it.
  virtual uint32_t ReplyAllowanceMs() const { return 0; }
};
