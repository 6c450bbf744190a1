// The host's side of a line whose far end is a virtual target in the same
// process, for tests and benchmarks that run a whole download on a clock of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output/clock.h"
#include "serial/channel.h"
#include "target.h"

namespace vtarget {

// A CCommChannel whose far end is a Target, in this process, on `clock`.
// Only one channel may have the target open at a time (like an exclusive
// serial port). Not thread-safe on its own: use one channel per thread.
class InProcessChannel final : public CCommChannel {
 public:
  InProcessChannel(Target& target, Clock& clock)
      : target_(target), clock_(clock) {}
  ~InProcessChannel() override { Close(); }

  // 1 and the target sees the host open at `baud`; 0 when openResult is not
  // 1 or another channel has the target open. Signal type 1 discards the
  // echo of every Send and pauses 100 ms, as the serial port does.
  int Open(int baud, int signalType) override;
  void Close() override;
  bool FlushTx() override;
  bool FlushRx() override;
  int Send(const uint8_t* data, int count) override;
  int Receive(uint8_t* buffer, int size) override;
  int BytesAvailable() override;
  std::string LastError() const override { return openError; }

  bool IsOpen() const { return open_; }
  int openResult = 1;     // set to 0 to make Open fail
  std::string openError;  // why, as LastError() tells it

 private:
  void Pull();
  Target& target_;
  Clock& clock_;
  bool open_ = false;
  int signalType_ = 0;
  std::vector<uint8_t> rx_;
  size_t rxPos_ = 0;
};

}  // namespace vtarget
