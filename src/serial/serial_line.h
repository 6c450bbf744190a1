// The platform's part of the serial port: one open serial device, driven
// without waiting. CSerialPort (serial_port.cpp) keeps the channel's own
// rules (the write bound, the one-wire echo, the message boxes) and meets
// the device only through this seam.
//
// One file a platform, chosen by the build: serial_line_posix.cpp (termios).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class SerialLine {
 public:
  // What a wait for the device ended with.
  enum class Wait { Ready, TimedOut, Failed };

  // Closes the device, giving up its exclusive use. Output still queued is
  // left to the system: drain or discard it first.
  virtual ~SerialLine() = default;

  // Writes what the device takes now: the bytes written (> 0), 0 when it
  // takes nothing now, -1 when the write failed.
  virtual int Write(const uint8_t* data, int count) = 0;
  // Reads what has arrived: the bytes read (> 0), 0 when nothing is
  // waiting, -1 when the read failed.
  virtual int Read(uint8_t* buffer, int size) = 0;
  // Bytes waiting to be read; 0 when none or unknown.
  virtual int Available() = 0;
  // Waits up to `ms` for room to write. Failed: the device is in error or
  // gone.
  virtual Wait WaitWritable(int ms) = 0;
  // Waits up to `ms` for something to read (or for an end the next Read
  // reports). Failed: the wait itself failed.
  virtual Wait WaitReadable(int ms) = 0;
  // Bytes handed over but not yet on the line; 0 when none or unknown.
  virtual int OutputQueued() = 0;
  // Waits for the last bytes (those in the UART itself, at most a shift
  // register's worth) to leave; false when refused.
  virtual bool FinishOutput() = 0;
  // Throws away unread input; false when refused.
  virtual bool DiscardInput() = 0;
  // Throws away output not yet sent.
  virtual void DiscardOutput() = 0;
};

// What an opening that failed says.
struct SerialLineError {
  // The system's error code, in the <cerrno> values (ENOENT, EBUSY,
  // EACCES, ENOTTY, EINVAL for a rate or setting the device refuses, ...).
  int code = 0;
  // For the operator: the device, the system's reason and, where one helps,
  // advice ("... - no such serial port is present.").
  std::string text;
};

// Opens `devicePath` for this process alone, raw 8N1 at `baud`, no flow
// control, DTR and RTS off, unread input discarded. Null, with `error`
// filled, when it cannot (nothing stays open then).
std::unique_ptr<SerialLine> OpenSerialLine(const std::string& devicePath,
                                           int baud, SerialLineError& error);
