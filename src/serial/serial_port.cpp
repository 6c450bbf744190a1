#include "serial/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "version.h"
#include "serial/echo_check.h"
#include "serial/serial_line.h"

namespace {

// The caption of the channel's own message boxes: the application's title,
// from the build's release number.
constexpr const char* kCaption = kAppTitle;

// Pause after a send on the one-wire interface, once the echo is gone.
constexpr int kOneWirePauseMs = 100;
// Allowance on top of the wire time for the echo of a send to come back
// (USB adapters deliver received bytes in frames of up to 16 ms).
constexpr int kEchoMarginMs = 100;
// At 57600 baud and above a write has no time limit of its own. A reader
// that is gone (a pseudo-terminal nobody reads, an adapter whose far end
// hangs) must still not hang the job, so such a write, and every wait for
// the output to drain, is bounded by the bytes' own time on the wire plus
// this margin.
constexpr int kWireMarginMs = 500;
// Waits for the line are cut into slices this long, so that a stop request
// ends them.
constexpr int kStopSliceMs = 20;

// The permission bits PortPermissionHint reads (the classic mode bits).
constexpr unsigned kGroupRead = 0040, kGroupWrite = 0020;
constexpr unsigned kOtherRead = 0004, kOtherWrite = 0002;

// The time `bytes` bytes take on the wire at `baud` (10 bits a byte).
int64_t WireMs(int64_t bytes, int baud) {
  return baud > 0 ? (bytes * 10000 + baud - 1) / baud : 0;
}

bool Stopping(const StopGate* gate) {
  return gate != nullptr && gate->Stopping();
}

// Milliseconds left of `limitMs` since `startMs` on `clock` (wrapping
// 32-bit ticks: the difference is taken unsigned).
int64_t LeftMs(Clock& clock, uint32_t startMs, int64_t limitMs) {
  return limitMs - static_cast<int64_t>(clock.NowMs() - startMs);
}

}  // namespace

std::string PortPermissionHint(unsigned mode, const std::string& owner,
                               const std::string& group) {
  const auto readWrite = [mode](unsigned r, unsigned w) {
    return (mode & r) != 0 && (mode & w) != 0;
  };
  std::string text = "the user may not use this port: ";
  if (readWrite(kGroupRead, kGroupWrite)) {
    return text + "it belongs to group '" + group +
           "', whose members may read and write it. Add the user to that "
           "group (sudo usermod -aG " + group + " $USER) and log in again.";
  }
  if (readWrite(kOtherRead, kOtherWrite)) {
    // Every user may, by the permission bits: something else refuses.
    return text + "its permissions let every user read and write it, so an "
                  "access list or a security policy refuses; ask the "
                  "administrator.";
  }
  return text + "only its owner '" + owner +
         "' may read and write it (no group may). Run as that user, or ask "
         "the administrator to give the port to a group of the user (a udev "
         "rule).";
}

CSerialPort::CSerialPort(OperatorPrompt& prompt, StatusSink* diagnostics,
                         std::string devicePath, Clock& clock)
    : prompt_(prompt),
      diagnostics_(diagnostics),
      devicePath_(std::move(devicePath)),
      clock_(clock) {}

CSerialPort::~CSerialPort() { Close(); }

int CSerialPort::Open(int baud, int signalType) {
  // The port was resolved before it was made (a number of the dialog, the
  // command line's --port): the job's port number is only what the job and
  // the log call it.
  if (devicePath_.empty()) {
    if (line_) Close();
    lastOpenErrno_ = ENODEV;
    lastOpenError_ = "no serial device was given to open.";
    return 0;
  }
  return OpenPath(devicePath_, baud, signalType);
}

int CSerialPort::OpenPath(const std::string& devicePath, int baud,
                          int signalType) {
  // No caller opens an open channel; should one do so, the old device is
  // closed first, so that a failure leaves nothing open.
  if (line_) Close();
  lastOpenErrno_ = 0;
  lastOpenError_.clear();
  SerialLineError error;
  line_ = OpenSerialLine(devicePath, baud, error);
  if (!line_) {
    lastOpenErrno_ = error.code;
    lastOpenError_ = std::move(error.text);
    return 0;
  }
  baud_ = baud;
  signalType_ = signalType;
  return 1;
}

// Waits for the output queue to reach the line, for at most the queued
// bytes' time on the wire plus a margin: a device that stops taking bytes
// (a USB adapter whose far end hangs) must not hang the job. A stop request
// ends the wait too. On a pseudo-terminal this returns at once (the bytes
// are already with the other side). False when the queue did not drain.
bool CSerialPort::Drain() {
  int queued = line_->OutputQueued();
  const uint32_t start = clock_.NowMs();
  const int64_t limit = WireMs(queued, baud_) + kWireMarginMs;
  while (queued > 0) {
    const int64_t left = LeftMs(clock_, start, limit);
    if (left <= 0 || Stopping(stopGate_)) return false;
    // Sleep about as long as the queue needs, in steps of 1 to 20 ms.
    int64_t ms = baud_ > 0 ? static_cast<int64_t>(queued) * 10000 / baud_ : 1;
    ms = std::clamp<int64_t>(ms, 1, kStopSliceMs);
    clock_.SleepMs(static_cast<uint32_t>(std::min(ms, left)));
    queued = line_->OutputQueued();
  }
  // The last bytes in the UART itself: at most one shift register's worth,
  // which the system waits for without a bound of its own.
  return line_->FinishOutput();
}

void CSerialPort::Close() {
  if (line_) {
    // Everything Send handed over reaches the line first; only unread
    // input is discarded.
    // Output that cannot leave (a stuck device, a stop request) is
    // discarded, or the system's close would wait for it in turn.
    if (!Drain()) line_->DiscardOutput();
    line_->DiscardInput();
    line_.reset();
  }
}

bool CSerialPort::FlushTx() {
  if (!line_) {
    prompt_.Message(BoxStyle::Error, kCaption,
                    "Channel not open! Cannot flush an unopened channel.");
    return false;
  }
  // Nothing sent is ever thrown away: the output is left to drain instead
  // of being discarded (a discard would drop bytes the target still needs,
  // such as a restart command sent just before).
  if (!Drain()) {
    if (Stopping(stopGate_)) return false;  // the job is ending: no box
    prompt_.Message(BoxStyle::Error, kCaption,
                    "Error flushing COM port TX buffer!");
    return false;
  }
  return true;
}

bool CSerialPort::FlushRx() {
  if (!line_) {
    prompt_.Message(BoxStyle::Error, kCaption,
                    "Channel not open! Cannot flush an unopened channel.");
    return false;
  }
  if (!line_->DiscardInput()) {
    prompt_.Message(BoxStyle::Error, kCaption,
                    "Error flushing COM port RX buffer!");
    return false;
  }
  return true;
}

int64_t CSerialPort::WriteTimeoutMs(int count) const {
  // Below 57600 baud the write allowance is 38400 / baud ms a byte, several
  // times the bytes' time on the wire.
  const int perByte = (baud_ > 0) ? 38400 / baud_ : 0;
  if (perByte > 0) return static_cast<int64_t>(perByte) * count;
  return WireMs(count, baud_) + kWireMarginMs;
}

int CSerialPort::Send(const uint8_t* data, int count) {
  if (!line_ || data == nullptr || count <= 0) return 0;

  // The whole block within the write time-out; a time-out returns what was
  // written so far, a write error 0.
  const uint32_t start = clock_.NowMs();
  const int64_t limit = WriteTimeoutMs(count);
  int written = 0;
  while (written < count) {
    // A stop request ends the write with what has gone so far.
    if (Stopping(stopGate_)) break;
    const int n = line_->Write(data + written, count - written);
    if (n > 0) {
      written += n;
      continue;
    }
    if (n < 0) return 0;
    const int64_t left = LeftMs(clock_, start, limit);
    if (left <= 0) break;
    if (line_->WaitWritable(static_cast<int>(std::min<int64_t>(
            left, kStopSliceMs))) == SerialLine::Wait::Failed)
      return 0;
  }
  if (written == 0) return 0;
  // The bytes leave before Send returns, so that no later flush or close
  // can catch them still queued.
  Drain();

  if (signalType_ != 1) return written;

  // One wire: what was sent comes back as an echo. Take it out of the
  // receive queue (it may still be arriving), check it, then drop whatever
  // else came with it and pause.
  ReadBackEcho(data, written);
  if (!FlushRx()) return 0;
  clock_.SleepMs(kOneWirePauseMs);
  return written;
}

void CSerialPort::ReadBackEcho(const uint8_t* sent, int count) {
  std::vector<uint8_t> echo(static_cast<size_t>(count));
  // Time on the wire: 10 bits a byte (start, 8 data, stop).
  const uint32_t start = clock_.NowMs();
  const int64_t limit = WireMs(count, baud_) + kEchoMarginMs;
  int got = 0;
  while (got < count) {
    const int n = line_->Read(echo.data() + got, count - got);
    if (n > 0) {
      got += n;
      continue;
    }
    if (n < 0) break;
    const int64_t left = LeftMs(clock_, start, limit);
    if (left <= 0) break;
    if (line_->WaitReadable(static_cast<int>(left)) == SerialLine::Wait::Failed)
      break;
  }
  if (diagnostics_ == nullptr) return;
  const std::string notice = EchoNotice(sent, echo.data(), got, count);
  if (!notice.empty()) diagnostics_->LogLine(notice);
}

int CSerialPort::Receive(uint8_t* buffer, int size) {
  if (!line_ || buffer == nullptr || size <= 0) return 0;
  // Nothing arrived and a failed read both come out as 0.
  return std::max(line_->Read(buffer, size), 0);
}

int CSerialPort::BytesAvailable() {
  if (!line_) return 0;
  return line_->Available();
}
