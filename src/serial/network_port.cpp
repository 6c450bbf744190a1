#include "serial/network_port.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "serial/echo_check.h"
#include "version.h"

namespace {

constexpr const char* kCaption = kAppTitle;

// As on a serial port: the one-wire pause after a send, the allowance for
// the echo to come back, and the margin on top of the wire time that
// bounds a send.
constexpr int kOneWirePauseMs = 100;
constexpr int kEchoMarginMs = 100;
constexpr int kWireMarginMs = 500;
// Waits are cut into slices this long, so that a stop request ends them.
constexpr int kSliceMs = 20;
// Data received and not yet taken is held up to this much; beyond it the
// connection is left unread (the server then holds the rest back).
constexpr size_t kRxLimit = 64 * 1024;

int64_t WireMs(int64_t bytes, int baud) {
  return baud > 0 ? (bytes * 10000 + baud - 1) / baud : 0;
}

// The printable part of what a server that closed at once sent (ser2net
// says "Port already in use" and the like), for the operator.
std::string PrintableText(const std::deque<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7F) {
      text += static_cast<char>(b);
    } else if (!text.empty() && text.back() != ' ') {
      text += ' ';
    }
    if (text.size() >= 120) break;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

CNetworkPort::CNetworkPort(OperatorPrompt& prompt, StatusSink* diagnostics,
                           PortAddress address, Clock& clock,
                           Connector connect)
    : prompt_(prompt),
      diagnostics_(diagnostics),
      address_(std::move(address)),
      clock_(clock),
      connect_(std::move(connect)) {}

CNetworkPort::~CNetworkPort() { Close(); }

bool CNetworkPort::Stopping() const {
  return stopGate_ != nullptr && stopGate_->Stopping();
}

uint32_t CNetworkPort::ReplyAllowanceMs() const {
  return link_ ? roundTripMs_ + kServerCharDelayMs : 0;
}

int CNetworkPort::FailOpen(const std::string& why) {
  lastError_ = address_.Name() + ": " + why;
  link_.reset();
  return 0;
}

int CNetworkPort::Open(int baud, int signalType) {
  // A server that is still closing the port's last connection (ser2net
  // drains and closes the device first) resets or closes a new one at
  // once: the job opens the port several times in a row, so such a
  // connection is tried again for a while before the opening fails.
  const uint32_t start = clock_.NowMs();
  for (;;) {
    bool serverClosed = false;
    if (OpenOnce(baud, signalType, serverClosed) == 1) return 1;
    if (!serverClosed || Stopping() ||
        clock_.NowMs() - start >= static_cast<uint32_t>(kBusyRetryMs))
      return 0;
    clock_.SleepMs(kBusyPauseMs);
  }
}

int CNetworkPort::OpenOnce(int baud, int signalType, bool& serverClosed) {
  if (link_) Close();
  established_ = false;
  lastError_.clear();
  ended_ = false;
  reader_ = telnet::StreamReader();
  rx_.clear();
  out_.clear();
  outDone_ = 0;
  weBinary_ = theyBinary_ = comPort_ = refused_ = false;
  weSga_ = theySga_ = false;
  refusal_.clear();
  for (auto& a : answered_) a = false;
  purgeUnanswered_ = false;
  roundTripMs_ = 0;

  const std::string& host = address_.host;
  const std::string port = std::to_string(address_.tcpPort);
  TcpLinkError error;
  link_ = connect_(host, address_.tcpPort, kConnectLimitMs, error,
                   [this] { return Stopping(); });
  if (!link_) {
    switch (error.kind) {
      case TcpLinkError::Kind::HostNotFound:
        return FailOpen("host '" + host + "' not found (" + error.text +
                        ") - check the name, or give the address.");
      case TcpLinkError::Kind::Refused:
        return FailOpen("connection refused - nothing serves TCP port " +
                        port + " on " + host +
                        " (is ser2net running there, with this port in its "
                        "configuration?).");
      case TcpLinkError::Kind::TimedOut:
        return FailOpen("no answer from " + host + " within " +
                        std::to_string(kConnectLimitMs / 1000) +
                        " s - check the address, the network and the "
                        "host's firewall.");
      case TcpLinkError::Kind::Stopped:
        return FailOpen("connecting was stopped.");
      case TcpLinkError::Kind::Unsupported:
        return FailOpen(error.text);
      case TcpLinkError::Kind::Failed:
        break;
    }
    return FailOpen("cannot connect to " + host + " (" + error.text + ").");
  }

  // Binary both ways (else a CR in the data is followed by a NUL), and the
  // COM port control, which only a client offers.
  telnet::AppendOption(out_, telnet::kWill, telnet::kBinary);
  telnet::AppendOption(out_, telnet::kDo, telnet::kBinary);
  telnet::AppendOption(out_, telnet::kWill, telnet::kComPort);
  const auto notTelnet = [this, &port, &serverClosed] {
    const std::string said = PrintableText(rx_);
    if (ended_) {
      serverClosed = true;
      return FailOpen("the server closed the connection" +
                      (said.empty() ? std::string(" at once")
                                    : " saying \"" + said + "\"") +
                      " - the port may be in use by another client, or its "
                      "serial device may not open on the server.");
    }
    if (Stopping()) return FailOpen("connecting was stopped.");
    return FailOpen(
        "the server on TCP port " + port +
        " does not speak RFC 2217 (" +
        (refused_ ? refusal_ : "no telnet COM port control answer within " +
                                   std::to_string(kAnswerLimitMs / 1000) +
                                   " s") +
        ") - in ser2net's configuration its accepter must be "
        "telnet(rfc2217),tcp,...");
  };
  if (!WriteOut(kAnswerLimitMs) ||
      !AwaitAnswer([this] { return weBinary_ && theyBinary_ && comPort_; },
                   kAnswerLimitMs)) {
    return notTelnet();
  }

  // 8N1 at the rate asked for; the rate must be set on the server's port
  // before the first byte at it goes out, so the answers are awaited.
  telnet::AppendComPort(out_, telnet::kSetBaudRate,
                        telnet::BaudValue(static_cast<uint32_t>(baud)));
  telnet::AppendComPort(out_, telnet::kSetDataSize, {8});
  telnet::AppendComPort(out_, telnet::kSetParity, {telnet::kParityNone});
  telnet::AppendComPort(out_, telnet::kSetStopSize, {telnet::kStopBitsOne});
  const auto settled = [this] {
    return answered_[telnet::kSetBaudRate] && answered_[telnet::kSetDataSize] &&
           answered_[telnet::kSetParity] && answered_[telnet::kSetStopSize];
  };
  if (!WriteOut(kAnswerLimitMs) || !AwaitAnswer(settled, kAnswerLimitMs)) {
    if (ended_ || Stopping()) return notTelnet();
    return FailOpen("the server did not confirm the line settings (" +
                    std::to_string(baud) + " baud, 8N1) within " +
                    std::to_string(kAnswerLimitMs / 1000) + " s.");
  }
  if (answers_[telnet::kSetBaudRate] !=
      telnet::BaudValue(static_cast<uint32_t>(baud))) {
    return FailOpen("the server's serial port does not take " +
                    std::to_string(baud) + " baud.");
  }
  if (answers_[telnet::kSetDataSize] != std::vector<uint8_t>{8} ||
      answers_[telnet::kSetParity] !=
          std::vector<uint8_t>{telnet::kParityNone} ||
      answers_[telnet::kSetStopSize] !=
          std::vector<uint8_t>{telnet::kStopBitsOne}) {
    return FailOpen("the server's serial port does not take 8 data bits, no "
                    "parity, one stop bit.");
  }

  // No flow control, DTR and RTS off, as on a local port. A server may
  // leave these unanswered (ser2net on a pseudo-terminal cannot set modem
  // lines), so nothing waits for their answers.
  telnet::AppendComPort(out_, telnet::kSetControl,
                        {telnet::kControlNoFlowControl});
  telnet::AppendComPort(out_, telnet::kSetControl, {telnet::kControlDtrOff});
  telnet::AppendComPort(out_, telnet::kSetControl, {telnet::kControlRtsOff});

  // Unread input is discarded, as on a serial port: the server's too. Its
  // answer comes at once, so this exchange is the connection's round trip
  // (the exchanges before it include the server's opening of its device).
  const uint32_t purgeStart = clock_.NowMs();
  telnet::AppendComPort(out_, telnet::kPurgeData, {telnet::kPurgeReceive});
  if (!WriteOut(kAnswerLimitMs)) return notTelnet();
  if (!AwaitAnswer([this] { return answered_[telnet::kPurgeData]; },
                   kAnswerLimitMs)) {
    if (ended_ || Stopping()) return notTelnet();
    return FailOpen("the server did not answer a purge within " +
                    std::to_string(kAnswerLimitMs / 1000) + " s.");
  }
  rx_.clear();
  roundTripMs_ = clock_.NowMs() - purgeStart;
  established_ = true;
  baud_ = baud;
  signalType_ = signalType;
  if (diagnostics_ != nullptr) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "Network port %s : round trip %u ms, reply windows %u ms "
                  "longer \r\n",
                  address_.Name().c_str(), static_cast<unsigned>(roundTripMs_),
                  static_cast<unsigned>(ReplyAllowanceMs()));
    diagnostics_->LogLine(line);
  }
  return 1;
}

void CNetworkPort::Close() {
  if (!link_) return;
  // What Send handed over goes out first, within its time on the wire;
  // unread input is dropped with the connection.
  if (!ended_) {
    WriteOut(WireMs(static_cast<int64_t>(out_.size() - outDone_), baud_) +
             kWireMarginMs);
    // A serial port's close waits until its last byte has left the UART.
    // Here the last bytes are still on their way to the server's device
    // (the round trip, the server's character delay): a connection dropped
    // at once may take them with it (the restart byte that ends a
    // download). Wait that long before closing.
    if (sentData_) clock_.SleepMs(ReplyAllowanceMs());
  }
  link_.reset();
  sentData_ = false;
  established_ = false;
  rx_.clear();
  out_.clear();
  outDone_ = 0;
}

void CNetworkPort::Ended() {
  if (ended_) return;
  ended_ = true;
  // An end during the set-up is the opening's failure, which says so.
  if (established_ && diagnostics_ != nullptr) {
    diagnostics_->LogLine("Network port " + address_.Name() +
                          " : the connection ended (" + link_->EndText() +
                          ") \r\n");
  }
}

bool CNetworkPort::Pump() {
  if (!link_ || ended_) return false;
  uint8_t buffer[4096];
  while (rx_.size() < kRxLimit) {
    const int n = link_->Read(buffer, sizeof buffer);
    if (n < 0) {
      Ended();
      return false;
    }
    if (n == 0) break;
    reader_.Feed(buffer, n, *this);
  }
  // Answers to the server's negotiation go out as soon as they are made.
  if (outDone_ < out_.size()) return WriteOut(0) || !ended_;
  return true;
}

bool CNetworkPort::PumpWaiting(int ms) {
  if (!link_ || ended_) return false;
  if (link_->WaitReadable(ms) == TcpLink::Wait::Failed) {
    Ended();
    return false;
  }
  return Pump();
}

bool CNetworkPort::WriteOut(int64_t limitMs) {
  if (!link_ || ended_) return false;
  const uint32_t start = clock_.NowMs();
  while (outDone_ < out_.size()) {
    const int n = link_->Write(out_.data() + outDone_,
                               static_cast<int>(out_.size() - outDone_));
    if (n < 0) {
      Ended();
      return false;
    }
    if (n > 0) {
      outDone_ += static_cast<size_t>(n);
      continue;
    }
    const int64_t left =
        limitMs - static_cast<int64_t>(clock_.NowMs() - start);
    if (left <= 0 || Stopping()) return false;
    if (link_->WaitWritable(static_cast<int>(std::min<int64_t>(
            left, kSliceMs))) == TcpLink::Wait::Failed) {
      Ended();
      return false;
    }
  }
  out_.clear();
  outDone_ = 0;
  return true;
}

bool CNetworkPort::AwaitAnswer(const std::function<bool()>& done,
                               int64_t limitMs) {
  const uint32_t start = clock_.NowMs();
  for (;;) {
    if (!Pump() && ended_) return false;
    if (done()) return true;
    if (refused_) return false;
    const int64_t left =
        limitMs - static_cast<int64_t>(clock_.NowMs() - start);
    if (left <= 0 || Stopping()) return false;
    PumpWaiting(static_cast<int>(std::min<int64_t>(left, kSliceMs)));
    if (done()) return true;
  }
}

void CNetworkPort::Data(uint8_t byte) { rx_.push_back(byte); }

void CNetworkPort::Option(uint8_t verb, uint8_t option) {
  using namespace telnet;
  // Binary both ways and suppress-go-ahead (harmless) are taken; the COM
  // port control is ours to offer; everything else, the server's echo
  // included, is declined. Each side states a mode only when it changes,
  // so nothing loops.
  const bool ours = option == kBinary || option == kSuppressGoAhead ||
                    option == kComPort;
  switch (verb) {
    case kWill:  // the server offers to do something
      if (option == kBinary) {
        // Asked for at the start: this is the consent (or the offer).
        theyBinary_ = true;
      } else if (option == kSuppressGoAhead) {
        if (!theySga_) AppendOption(out_, kDo, option);
        theySga_ = true;
      } else {
        AppendOption(out_, kDont, option);
      }
      break;
    case kWont:
      if (option == kBinary) {
        refused_ = true;
        refusal_ = "it refused to send binary data";
        theyBinary_ = false;
      }
      break;
    case kDo:  // the server asks this side to do something
      if (option == kBinary) {
        weBinary_ = true;
      } else if (option == kComPort) {
        comPort_ = true;
      } else if (ours) {
        if (!weSga_) AppendOption(out_, kWill, option);
        weSga_ = true;
      } else {
        AppendOption(out_, kWont, option);
      }
      break;
    case kDont:
      if (option == kBinary) {
        refused_ = true;
        refusal_ = "it refused to take binary data";
        weBinary_ = false;
      } else if (option == kComPort) {
        refused_ = true;
        refusal_ = "it refused the COM port control";
        comPort_ = false;
      }
      break;
    default:
      break;
  }
}

void CNetworkPort::ComPort(uint8_t command,
                           const std::vector<uint8_t>& value) {
  // The server's answers carry the command's code plus 100; its
  // notifications (line and modem state) carry nothing needed here.
  if (command <= telnet::kServerOffset) return;
  const int asked = command - telnet::kServerOffset;
  if (asked > telnet::kPurgeData) return;
  answers_[asked] = value;
  answered_[asked] = true;
  // Everything the server sent before it purged was received before the
  // purge: it goes too.
  if (asked == telnet::kPurgeData) rx_.clear();
}

bool CNetworkPort::FlushTx() {
  if (!link_) {
    prompt_.Message(BoxStyle::Error, kCaption,
                    "Channel not open! Cannot flush an unopened channel.");
    return false;
  }
  // Nothing sent is thrown away: what the connection has not taken yet is
  // written, within its time on the wire and the round trip.
  const int64_t pending = static_cast<int64_t>(out_.size() - outDone_);
  if (pending == 0) return true;
  if (!WriteOut(WireMs(pending, baud_) + kWireMarginMs + roundTripMs_)) {
    if (Stopping()) return false;
    prompt_.Message(BoxStyle::Error, kCaption,
                    "Error flushing COM port TX buffer!");
    return false;
  }
  return true;
}

bool CNetworkPort::FlushRx() {
  if (!link_) {
    prompt_.Message(BoxStyle::Error, kCaption,
                    "Channel not open! Cannot flush an unopened channel.");
    return false;
  }
  // The server's receive buffer is purged too; what it sent before its
  // answer was received before the purge and is dropped with the answer
  // (ComPort). Like a serial device that is gone, a connection that has
  // ended refuses.
  rx_.clear();
  answered_[telnet::kPurgeData] = false;
  telnet::AppendComPort(out_, telnet::kPurgeData, {telnet::kPurgeReceive});
  bool ok = WriteOut(kAnswerLimitMs);
  if (ok && !purgeUnanswered_) {
    ok = AwaitAnswer([this] { return answered_[telnet::kPurgeData]; },
                     kAnswerLimitMs + roundTripMs_);
    if (!ok && !ended_ && !Stopping()) {
      // A server that does not answer purges is not waited for again:
      // the purge still happens there, only later than this returns.
      purgeUnanswered_ = true;
      if (diagnostics_ != nullptr) {
        diagnostics_->LogLine("Network port " + address_.Name() +
                              " : the server does not answer purges \r\n");
      }
      ok = true;
    }
  }
  if (ok) {
    Pump();
    if (!purgeUnanswered_) return true;
    rx_.clear();
    return true;
  }
  if (Stopping() && !ended_) return false;
  prompt_.Message(BoxStyle::Error, kCaption,
                  "Error flushing COM port RX buffer!");
  return false;
}

int64_t CNetworkPort::SendLimitMs(int count) const {
  // Escapes at most double the bytes.
  return WireMs(2 * static_cast<int64_t>(count), baud_) + kWireMarginMs +
         roundTripMs_;
}

int CNetworkPort::Send(const uint8_t* data, int count) {
  if (!link_ || ended_ || data == nullptr || count <= 0) return 0;
  const size_t before = out_.size();
  telnet::AppendData(out_, data, count);
  sentData_ = true;
  WriteOut(SendLimitMs(count));
  if (ended_) return 0;
  // What of this block the connection took: all of it, or, after a time-out
  // or a stop request, the bytes whose encoding went out whole.
  int sent = count;
  if (outDone_ < out_.size()) {
    const size_t taken = outDone_ > before ? outDone_ - before : 0;
    size_t encoded = 0;
    sent = 0;
    for (int i = 0; i < count; ++i) {
      const size_t width = data[i] == telnet::kIac ? 2 : 1;
      if (encoded + width > taken) break;
      encoded += width;
      ++sent;
    }
    // The rest is dropped as a serial port's time-out drops it, but never
    // half an escape: the second 0xFF of a pair goes out later.
    out_.resize(before + encoded + (taken > encoded ? 1 : 0));
  }
  if (sent == 0) return 0;
  if (signalType_ != 1) return sent;

  // One wire: the echo of what was sent comes back through the server;
  // take it, check it, drop what came with it, pause.
  ReadBackEcho(data, sent);
  if (!FlushRx()) return 0;
  clock_.SleepMs(kOneWirePauseMs);
  return sent;
}

void CNetworkPort::ReadBackEcho(const uint8_t* sent, int count) {
  const uint32_t start = clock_.NowMs();
  const int64_t limit =
      WireMs(count, baud_) + kEchoMarginMs + ReplyAllowanceMs();
  while (static_cast<int>(rx_.size()) < count) {
    if (!Pump()) break;
    if (static_cast<int>(rx_.size()) >= count) break;
    const int64_t left = limit - static_cast<int64_t>(clock_.NowMs() - start);
    if (left <= 0 || Stopping()) break;
    PumpWaiting(static_cast<int>(std::min<int64_t>(left, kSliceMs)));
  }
  const int got = std::min(count, static_cast<int>(rx_.size()));
  std::vector<uint8_t> echo(rx_.begin(), rx_.begin() + got);
  rx_.erase(rx_.begin(), rx_.begin() + got);
  if (diagnostics_ == nullptr) return;
  const std::string notice = EchoNotice(sent, echo.data(), got, count);
  if (!notice.empty()) diagnostics_->LogLine(notice);
}

int CNetworkPort::Receive(uint8_t* buffer, int size) {
  if (!link_ || buffer == nullptr || size <= 0) return 0;
  Pump();
  const int n = std::min(size, static_cast<int>(rx_.size()));
  std::copy(rx_.begin(), rx_.begin() + n, buffer);
  rx_.erase(rx_.begin(), rx_.begin() + n);
  return n;
}

int CNetworkPort::BytesAvailable() {
  if (!link_) return 0;
  Pump();
  return static_cast<int>(rx_.size());
}
