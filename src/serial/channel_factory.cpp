#include "serial/channel_factory.h"

#include <string>
#include <utility>

#include "serial/serial_port.h"

namespace {

// The channel of a port kind this build cannot reach: every Open fails and
// says why, as a serial port says why its device would not open.
class UnsupportedPortChannel final : public CCommChannel {
 public:
  explicit UnsupportedPortChannel(std::string reason)
      : reason_(std::move(reason)) {}
  int Open(int /*baud*/, int /*signalType*/) override { return 0; }
  void Close() override {}
  bool FlushTx() override { return false; }
  bool FlushRx() override { return false; }
  int Send(const uint8_t* /*data*/, int /*count*/) override { return 0; }
  int Receive(uint8_t* /*buffer*/, int /*size*/) override { return 0; }
  int BytesAvailable() override { return 0; }
  std::string LastError() const override { return reason_; }

 private:
  const std::string reason_;
};

}  // namespace

std::unique_ptr<CCommChannel> MakePortChannel(const PortAddress& port,
                                              OperatorPrompt& prompt,
                                              StatusSink* diagnostics,
                                              Clock& clock) {
  switch (port.kind) {
    case PortAddress::Kind::SerialDevice:
    case PortAddress::Kind::WindowsCom:
      // The platform's serial line opens either name (serial_line.h).
      return std::make_unique<CSerialPort>(prompt, diagnostics, port.device,
                                           clock);
    case PortAddress::Kind::Network:
      break;
  }
  return std::make_unique<UnsupportedPortChannel>(
      port.Name() +
      ": network ports are not supported by this build (it reaches serial "
      "ports of this machine only).");
}
