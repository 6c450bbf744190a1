// The serial line on a Windows COM port (the Win32 communications calls).
//
// The device is opened exclusively (share mode 0) for synchronous reading
// and writing, its queues are sized to 4192 bytes each way, reads never
// wait (ReadIntervalTimeout = MAXDWORD) and the line is 8N1 without flow
// control, DTR and RTS off. What differs from the plain Win32 recipe is the
// same as on POSIX (serial_port.cpp keeps those rules): output is drained
// rather than purged, and every write has a bound of its own here, also at
// 57600 baud and above. A synchronous WriteFile cannot see a stop request,
// so each write takes at most a tenth of a second of wire time; the caller
// loops, and looks at the stop request between the pieces.
#include "serial/serial_line.h"

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cerrno>

#include "output/win_text.h"

namespace {

constexpr DWORD kQueueBytes = 4192;
// The longest piece of one write, in milliseconds of wire time.
constexpr int kWritePieceMs = 100;
// Allowance on top of a piece's wire time before its write gives up (a
// USB adapter takes bytes in frames; a gone reader must not hang).
constexpr int kWriteMarginMs = 200;

int ErrnoFor(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GEN_FAILURE:
      return ENODEV;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return ENOTTY;
    default:
      return EIO;
  }
}

std::string DescribeOpenError(const std::string& path, DWORD code, int err) {
  std::string text = path + ": " + SystemErrorText(code);
  switch (err) {
    case EBUSY:
      // Windows says "access denied" for a port another program holds.
      text += " - the port is in use by another program (or another "
              "channel of this one), or the user may not use it.";
      break;
    case ENOENT:
    case ENODEV:
      text += " - no such serial port is present.";
      break;
    case ENOTTY:
      text += " - this is not a serial port.";
      break;
    default:
      break;
  }
  return text;
}

class WinSerialLine final : public SerialLine {
 public:
  WinSerialLine(HANDLE handle, int baud) : handle_(handle), baud_(baud) {
    // Sleep(1) lasts a whole scheduler tick (15.6 ms) on a stock Windows:
    // with the port's 1 ms polling an acknowledgement wait would gain that
    // much a row. A 1 ms timer for as long as a port is open.
    timeBeginPeriod(1);
  }
  ~WinSerialLine() override {
    CloseHandle(handle_);
    timeEndPeriod(1);
  }

  int Write(const uint8_t* data, int count) override {
    const int piece = std::max(1, baud_ / 10 * kWritePieceMs / 1000);
    const DWORD n = static_cast<DWORD>(std::min(count, piece));
    DWORD written = 0;
    // A write that times out returns what went so far.
    if (!WriteFile(handle_, data, n, &written, nullptr)) {
      return GetLastError() == ERROR_TIMEOUT ? static_cast<int>(written) : -1;
    }
    return static_cast<int>(written);
  }

  int Read(uint8_t* buffer, int size) override {
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(size), &got, nullptr))
      return GetLastError() == ERROR_TIMEOUT ? 0 : -1;
    return static_cast<int>(got);
  }

  int Available() override {
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(handle_, &errors, &stat)) return 0;
    return static_cast<int>(stat.cbInQue);
  }

  Wait WaitWritable(int ms) override {
    // The queue makes room as the line sends; it is looked at once a
    // millisecond.
    return PollUntil(ms, [](const COMSTAT& s) {
      return s.cbOutQue < kQueueBytes;
    });
  }

  Wait WaitReadable(int ms) override {
    return PollUntil(ms, [](const COMSTAT& s) { return s.cbInQue > 0; });
  }

  int OutputQueued() override {
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(handle_, &errors, &stat)) return 0;
    return static_cast<int>(stat.cbOutQue);
  }

  bool FinishOutput() override { return FlushFileBuffers(handle_) != 0; }

  bool DiscardInput() override {
    return PurgeComm(handle_, PURGE_RXCLEAR) != 0;
  }
  void DiscardOutput() override {
    PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR);
  }

 private:
  template <typename Ready>
  Wait PollUntil(int ms, Ready ready) {
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(std::max(ms, 0));
    for (;;) {
      COMSTAT stat{};
      DWORD errors = 0;
      if (!ClearCommError(handle_, &errors, &stat)) return Wait::Failed;
      if (ready(stat)) return Wait::Ready;
      if (GetTickCount64() >= until) return Wait::TimedOut;
      Sleep(1);
    }
  }

  const HANDLE handle_;
  const int baud_;
};

std::unique_ptr<SerialLine> FailOpen(const std::string& devicePath, DWORD code,
                                     HANDLE handle, SerialLineError& error) {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  error.code = ErrnoFor(code);
  error.text = DescribeOpenError(devicePath, code, error.code);
  return nullptr;
}

}  // namespace

std::unique_ptr<SerialLine> OpenSerialLine(const std::string& devicePath,
                                           int baud, SerialLineError& error) {
  if (baud <= 0) return FailOpen(devicePath, ERROR_INVALID_PARAMETER,
                                 INVALID_HANDLE_VALUE, error);
  // Share mode 0: no other opener, in this process or another, while this
  // one is open. (Wine does not enforce it; the job's claim still keeps a
  // second job off the port.)
  HANDLE h = CreateFileW(WideFromUtf8(devicePath).c_str(),
                         GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return FailOpen(devicePath, GetLastError(), h, error);

  SetupComm(h, kQueueBytes, kQueueBytes);
  // Stale input from before this opening is of no use to anyone; output is
  // left alone (the previous channel drained it on Close).
  PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR);

  // Reads return at once with what has arrived. Each write (one piece, see
  // Write) is bounded by its wire time plus a margin, at every rate.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  timeouts.WriteTotalTimeoutMultiplier =
      static_cast<DWORD>((10000 + baud - 1) / baud);  // ms a byte, rounded up
  timeouts.WriteTotalTimeoutConstant = kWriteMarginMs;
  if (!SetCommTimeouts(h, &timeouts))
    return FailOpen(devicePath, GetLastError(), h, error);

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb))
    return FailOpen(devicePath, GetLastError(), h, error);
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.fBinary = TRUE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.fParity = FALSE;
  dcb.StopBits = ONESTOPBIT;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.XonLim = 100;
  dcb.XoffLim = 100;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  if (!SetCommState(h, &dcb))
    return FailOpen(devicePath, GetLastError(), h, error);
  // SetCommState may take part of the settings: read them back.
  DCB got{};
  got.DCBlength = sizeof got;
  if (!GetCommState(h, &got))
    return FailOpen(devicePath, GetLastError(), h, error);
  if (got.BaudRate != dcb.BaudRate || got.ByteSize != 8 ||
      got.Parity != NOPARITY || got.StopBits != ONESTOPBIT || got.fOutX ||
      got.fInX || got.fOutxCtsFlow)
    return FailOpen(devicePath, ERROR_INVALID_PARAMETER, h, error);
  // Some drivers raise the lines on opening whatever the DCB says.
  EscapeCommFunction(h, CLRDTR);
  EscapeCommFunction(h, CLRRTS);
  return std::make_unique<WinSerialLine>(h, baud);
}
