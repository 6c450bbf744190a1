// CSerialPort: the byte channel on a serial device. The device itself is
// driven by the platform's SerialLine (serial_line.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "output/clock.h"
#include "output/sink.h"
#include "serial/channel.h"

class SerialLine;

// The advice after a refused open ("Permission denied"), from the device's
// permission bits (the low nine bits of its mode), owner and group: a group
// is named only when its members may read and write the device.
std::string PortPermissionHint(unsigned mode, const std::string& owner,
                               const std::string& group);

class CSerialPort final : public CCommChannel {
 public:
  // `prompt` shows the channel's own message boxes ("Channel not open!
  // Cannot flush an unopened channel.", "Error flushing COM port RX
  // buffer!", ...). `diagnostics`, when given, receives log-only lines
  // (a missing or different echo on the one-wire interface).
  // `devicePath` is the device this port is, which Open opens (a port made
  // without one can only be opened by OpenPath). `clock` times the port's
  // bounded waits and the one-wire pause.
  explicit CSerialPort(OperatorPrompt& prompt,
                       StatusSink* diagnostics = nullptr,
                       std::string devicePath = {},
                       Clock& clock = SteadyClock::Instance());
  ~CSerialPort() override;

  // Opens the device this port was made for.
  int Open(int baud, int signalType) override;
  // Opens a device path directly.
  int OpenPath(const std::string& devicePath, int baud, int signalType);
  void Close() override;
  bool FlushTx() override;
  bool FlushRx() override;
  int Send(const uint8_t* data, int count) override;
  int Receive(uint8_t* buffer, int size) override;
  int BytesAvailable() override;
  void SetStopGate(const StopGate* gate) override { stopGate_ = gate; }

  // Why the last Open failed: the system's error code, in the <cerrno>
  // values (0 when it did not fail), and a
  // text naming the device and the system's reason, with a hint for
  // permission errors (the user is not in the group owning the device).
  int LastOpenErrno() const { return lastOpenErrno_; }
  std::string LastError() const override { return lastOpenError_; }

 private:
  // Waits for what was sent to reach the line: see serial_port.cpp.
  bool Drain();
  // The write time-out of a block of `count` bytes at the open baud rate.
  int64_t WriteTimeoutMs(int count) const;
  // One wire: reads back the echo of `count` bytes just sent and logs a
  // missing or different echo on `diagnostics_`.
  void ReadBackEcho(const uint8_t* sent, int count);

  OperatorPrompt& prompt_;
  StatusSink* diagnostics_;
  const std::string devicePath_;  // "" when made for no device
  Clock& clock_;
  std::unique_ptr<SerialLine> line_;  // null when closed
  int signalType_ = 0;
  int baud_ = 0;
  int lastOpenErrno_ = 0;
  std::string lastOpenError_;
  const StopGate* stopGate_ = nullptr;
};
