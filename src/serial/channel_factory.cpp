#include "serial/channel_factory.h"

#include <string>
#include <utility>

#include "serial/network_port.h"
#include "serial/serial_port.h"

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
  // A build without a network half refuses at Open, saying so
  // (tcp_link.h).
  return std::make_unique<CNetworkPort>(prompt, diagnostics, port, clock);
}
