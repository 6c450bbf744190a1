// InProcessChannel: the host's side of a line whose far end is a Target in
// this process.
#include <algorithm>

#include "inprocess_channel.h"

namespace vtarget {

int InProcessChannel::Open(int baud, int signalType) {
  // Like an exclusively opened serial port: one opener at a time.
  if (open_ || openResult != 1 || target_.HostIsOpen()) return 0;
  target_.HostOpened(baud, clock_.NowMs());
  open_ = true;
  signalType_ = signalType;
  rx_.clear();
  rxPos_ = 0;
  return 1;
}

void InProcessChannel::Close() {
  if (!open_) return;
  target_.HostClosed(clock_.NowMs());
  open_ = false;
  rx_.clear();
  rxPos_ = 0;
}

// Send hands the bytes to the target at once, so nothing is ever pending.
bool InProcessChannel::FlushTx() { return open_; }

bool InProcessChannel::FlushRx() {
  if (!open_) return false;
  Pull();
  rx_.clear();
  rxPos_ = 0;
  return true;
}

int InProcessChannel::Send(const uint8_t* data, int count) {
  if (!open_ || data == nullptr || count <= 0) return 0;
  target_.HostBytes(data, static_cast<size_t>(count), clock_.NowMs());
  if (signalType_ == 1) {
    // One wire: wait until the bytes have crossed the line, throw their
    // echo away and pause 100 ms, as the serial port does.
    const uint32_t idle = target_.InputIdleMs();
    const int32_t wait = static_cast<int32_t>(idle - clock_.NowMs());
    if (wait > 0) clock_.SleepMs(static_cast<uint32_t>(wait));
    FlushRx();
    clock_.SleepMs(100);
  }
  return count;
}

int InProcessChannel::Receive(uint8_t* buffer, int size) {
  if (!open_ || buffer == nullptr || size <= 0) return 0;
  Pull();
  const size_t n = std::min(static_cast<size_t>(size), rx_.size() - rxPos_);
  std::copy_n(rx_.begin() + static_cast<long>(rxPos_), n, buffer);
  rxPos_ += n;
  if (rxPos_ == rx_.size()) {
    rx_.clear();
    rxPos_ = 0;
  }
  return static_cast<int>(n);
}

int InProcessChannel::BytesAvailable() {
  if (!open_) return 0;
  Pull();
  return static_cast<int>(rx_.size() - rxPos_);
}

void InProcessChannel::Pull() { target_.Collect(clock_.NowMs(), rx_); }

}  // namespace vtarget
