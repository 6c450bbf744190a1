// CNetworkPort: the byte channel on a serial port of another machine,
// reached over TCP with the telnet COM port control (RFC 2217), as ser2net
// serves it. The connection itself is the platform's TcpLink (tcp_link.h);
// the telnet side is portable (telnet_com_port.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output/clock.h"
#include "output/sink.h"
#include "serial/channel.h"
#include "serial/port_address.h"
#include "serial/tcp_link.h"
#include "serial/telnet_com_port.h"

class CNetworkPort final : public CCommChannel,
                           private telnet::StreamHandler {
 public:
  // Makes the TCP connection (ConnectTcp in the product; the tests put a
  // server of their own behind it).
  using Connector = std::function<std::unique_ptr<TcpLink>(
      const std::string& host, int port, int timeoutMs, TcpLinkError& error,
      const std::function<bool()>& stopping)>;

  // The longest a connection may take to be made.
  static constexpr int kConnectLimitMs = 5000;
  // The longest the server may take to answer a negotiation, a line
  // setting or a purge.
  static constexpr int kAnswerLimitMs = 3000;
  // How long the server may hold bytes from the serial port before it
  // sends them on: ser2net waits two characters' time for more, at most
  // 20 ms (its chardelay-max default).
  static constexpr uint32_t kServerCharDelayMs = 20;
  // A connection the server drops during the set-up is made again, every
  // kBusyPauseMs, for up to kBusyRetryMs (the server may still be closing
  // the last one).
  static constexpr int kBusyRetryMs = 2000;
  static constexpr int kBusyPauseMs = 50;

  // As CSerialPort: `prompt` shows the channel's own message boxes,
  // `diagnostics` (may be null) takes log-only lines (the round trip, a
  // connection that ended, a missing one-wire echo), `clock` times the
  // waits.
  CNetworkPort(OperatorPrompt& prompt, StatusSink* diagnostics,
               PortAddress address, Clock& clock = SteadyClock::Instance(),
               Connector connect = ConnectTcp);
  ~CNetworkPort() override;

  // Connects, negotiates binary transmission both ways and the COM port
  // control, sets `baud` 8N1 (waiting for the server's answers), asks for
  // DTR and RTS off, and purges the server's unread input, timing that
  // exchange as the round trip.
  int Open(int baud, int signalType) override;
  void Close() override;
  bool FlushTx() override;
  bool FlushRx() override;
  int Send(const uint8_t* data, int count) override;
  int Receive(uint8_t* buffer, int size) override;
  int BytesAvailable() override;
  void SetStopGate(const StopGate* gate) override { stopGate_ = gate; }
  std::string LastError() const override { return lastError_; }
  // The round trip measured at Open plus the server's character delay; 0
  // when closed.
  uint32_t ReplyAllowanceMs() const override;

  // The connection's round trip as measured at Open (the purge that ends
  // it, which the server answers at once), in ms.
  uint32_t RoundTripMs() const { return roundTripMs_; }

 private:
  // One attempt of Open; `serverClosed`: the server ended the connection
  // before the set-up was done.
  int OpenOnce(int baud, int signalType, bool& serverClosed);
  // What the server sends, as the reader splits it.
  void Data(uint8_t byte) override;
  void Option(uint8_t verb, uint8_t option) override;
  void ComPort(uint8_t command, const std::vector<uint8_t>& value) override;

  // Reads what has arrived, without waiting; false once the connection
  // has ended.
  bool Pump();
  // Waits up to `ms` for something to arrive, then reads it.
  bool PumpWaiting(int ms);
  // Writes the pending output within `limitMs`; false when some is left
  // (time-out, stop request) or the connection failed.
  bool WriteOut(int64_t limitMs);
  // Waits, reading, until `done` holds, for at most `limitMs`: true when
  // it holds; false on the time-out, a stop request or the connection's
  // end.
  bool AwaitAnswer(const std::function<bool()>& done, int64_t limitMs);
  // The connection has ended: say so once in the log.
  void Ended();
  // The failure of an Open: the text, then nothing stays open.
  int FailOpen(const std::string& why);
  bool Stopping() const;
  // Send's bound, and the wait for the one-wire echo.
  int64_t SendLimitMs(int count) const;
  void ReadBackEcho(const uint8_t* sent, int count);

  OperatorPrompt& prompt_;
  StatusSink* diagnostics_;
  const PortAddress address_;
  Clock& clock_;
  Connector connect_;
  const StopGate* stopGate_ = nullptr;

  std::unique_ptr<TcpLink> link_;  // null when closed
  bool ended_ = false;             // the connection has ended under us
  bool sentData_ = false;          // data was sent on this connection
  bool established_ = false;       // Open completed on this connection
  int baud_ = 0;
  int signalType_ = 0;
  uint32_t roundTripMs_ = 0;
  std::string lastError_;

  telnet::StreamReader reader_;
  std::deque<uint8_t> rx_;      // data received, not yet taken
  std::vector<uint8_t> out_;    // bytes not yet taken by the connection
  size_t outDone_ = 0;          // of out_, taken so far

  // The negotiation: what each side has agreed to, and what was refused.
  bool weBinary_ = false, theyBinary_ = false, comPort_ = false;
  bool weSga_ = false, theySga_ = false;  // suppress-go-ahead
  bool refused_ = false;
  std::string refusal_;
  // The COM port answers awaited, by command.
  std::vector<uint8_t> answers_[telnet::kPurgeData + 1];
  bool answered_[telnet::kPurgeData + 1] = {};
  // A server that never answered a purge is not waited for again.
  bool purgeUnanswered_ = false;
};
