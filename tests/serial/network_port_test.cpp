// The network port against a small telnet COM port server in this process:
// the server sits behind the connection seam and answers as ser2net does
// (negotiation offered at once, line settings and purges answered, DTR and
// RTS requests left unanswered as on a pseudo-terminal), unless a test
// makes it misbehave.
#include "serial/network_port.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"

namespace {

using namespace telnet;

// What the server does with what the client sends.
struct ServerScript {
  bool speaksTelnet = true;       // false: a plain TCP server, silent
  bool refuseComPort = false;     // DONT COM-PORT-OPTION
  bool refuseBinary = false;      // WONT TRANSMIT-BINARY
  bool answerSettings = true;
  uint32_t answeredBaud = 0;      // 0: the rate asked for
  uint32_t settingsDelayMs = 0;   // the rate answer comes this much later
  uint32_t purgeDelayMs = 0;      // and the purge answer this much
  bool echo = false;              // one wire: data comes back
  std::string closeSaying;        // closes at once after sending this
  int dropFirst = 0;              // connections closed at once before one
                                  // is served (still closing the last)
};

// The server's end: what it decoded, what it has queued for the client.
struct FakeServer final : StreamHandler {
  explicit FakeServer(FakeClock& c) : clock(c) {}

  void Data(uint8_t b) override {
    data.push_back(b);
    if (!script.echo) return;
    std::vector<uint8_t> out;
    AppendData(out, &b, 1);
    Queue(out);
  }
  void Option(uint8_t verb, uint8_t option) override {
    options.push_back({verb, option});
  }
  void ComPort(uint8_t command, const std::vector<uint8_t>& value) override {
    commands.push_back({command, value});
    std::vector<uint8_t> answer = value;
    if (command == kSetControl) return;  // modem lines: never answered
    if (command == kSetBaudRate && script.answeredBaud != 0)
      answer = BaudValue(script.answeredBaud);
    if (command != kPurgeData && !script.answerSettings) return;
    std::vector<uint8_t> out;
    AppendComPort(out, static_cast<uint8_t>(command + kServerOffset), answer);
    Queue(out, command == kSetBaudRate ? script.settingsDelayMs
               : command == kPurgeData  ? script.purgeDelayMs
                                        : 0);
  }

  // Makes `bytes` readable by the client `delayMs` from now.
  void Queue(std::vector<uint8_t> bytes, uint32_t delayMs = 0) {
    toClient.push_back({clock.now + delayMs, std::move(bytes)});
  }
  // The initial offer, as ser2net makes it.
  void Greet() {
    ++connections;
    closed = false;
    closeAfterQueue = false;
    toClient.clear();
    if (script.dropFirst > 0) {
      --script.dropFirst;
      closeAfterQueue = true;
      return;
    }
    if (!script.closeSaying.empty()) {
      Queue(std::vector<uint8_t>(script.closeSaying.begin(),
                                 script.closeSaying.end()));
      closeAfterQueue = true;
      return;
    }
    if (!script.speaksTelnet) return;
    std::vector<uint8_t> out;
    AppendOption(out, kWill, kSuppressGoAhead);
    AppendOption(out, kDo, kSuppressGoAhead);
    AppendOption(out, kWill, kEcho);
    AppendOption(out, kDo, kBinary);
    AppendOption(out, script.refuseBinary ? kWont : kWill, kBinary);
    AppendOption(out, script.refuseComPort ? kDont : kDo, kComPort);
    Queue(out);
  }
  // The client's bytes: parsed as a server parses them (a silent server
  // parses nothing).
  void FromClient(const uint8_t* bytes, int n) {
    raw.insert(raw.end(), bytes, bytes + n);
    if (script.speaksTelnet) reader.Feed(bytes, n, *this);
  }
  // Commands of one code, in order.
  std::vector<std::vector<uint8_t>> Values(uint8_t command) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : commands)
      if (c.first == command) out.push_back(c.second);
    return out;
  }

  struct Chunk {
    uint32_t at;
    std::vector<uint8_t> bytes;
  };
  FakeClock& clock;
  ServerScript script;
  StreamReader reader;
  std::vector<uint8_t> raw, data;
  std::vector<std::pair<uint8_t, uint8_t>> options;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> commands;
  std::deque<Chunk> toClient;
  bool closeAfterQueue = false;
  bool closed = false;
  int connections = 0;
};

// The client's end of the connection: each queued chunk is read whole, one
// chunk a Read, once the clock has reached it; a wait lets the fake time
// pass until the next chunk is due.
class FakeLink final : public TcpLink {
 public:
  explicit FakeLink(FakeServer& s) : server_(s) {}
  int Write(const uint8_t* data, int count) override {
    if (server_.closed) return -1;
    server_.FromClient(data, count);
    return count;
  }
  int Read(uint8_t* buffer, int size) override {
    if (!server_.toClient.empty() &&
        server_.toClient.front().at <= server_.clock.now) {
      auto& chunk = server_.toClient.front().bytes;
      const int n = std::min<int>(size, static_cast<int>(chunk.size()));
      std::copy(chunk.begin(), chunk.begin() + n, buffer);
      chunk.erase(chunk.begin(), chunk.begin() + n);
      if (chunk.empty()) server_.toClient.pop_front();
      return n;
    }
    if (server_.toClient.empty() && server_.closeAfterQueue)
      server_.closed = true;
    return server_.closed ? -1 : 0;
  }
  Wait WaitReadable(int ms) override {
    // Returns when the next chunk is due, as a poll would.
    uint32_t wait = static_cast<uint32_t>(ms);
    if (!server_.toClient.empty()) {
      const uint32_t at = server_.toClient.front().at;
      wait = at > server_.clock.now ? std::min(wait, at - server_.clock.now) : 0;
    }
    server_.clock.SleepMs(wait);
    return Wait::Ready;
  }
  Wait WaitWritable(int) override { return Wait::Ready; }
  std::string EndText() const override { return "closed by the server"; }

 private:
  FakeServer& server_;
};

class NetworkPortTest : public ::testing::Test {
 protected:
  NetworkPortTest() {
    PortAddress a;
    a.kind = PortAddress::Kind::Network;
    a.host = "bench-pi";
    a.tcpPort = 4000;
    address_ = a;
  }
  std::unique_ptr<CNetworkPort> MakePort(
      TcpLinkError::Kind failure = TcpLinkError::Kind::Failed,
      bool connects = true) {
    return std::make_unique<CNetworkPort>(
        prompt_, &sink_, address_, clock_,
        [this, failure, connects](const std::string&, int, int,
                                  TcpLinkError& error,
                                  const std::function<bool()>&)
            -> std::unique_ptr<TcpLink> {
          if (!connects) {
            error.kind = failure;
            error.text = "system reason";
            return nullptr;
          }
          server_->Greet();
          return std::make_unique<FakeLink>(*server_);
        });
  }
  std::vector<uint8_t> Drain(CCommChannel& port) {
    std::vector<uint8_t> out(256);
    out.resize(static_cast<size_t>(port.Receive(out.data(), 256)));
    return out;
  }

  FakeClock clock_;
  std::unique_ptr<FakeServer> server_ = std::make_unique<FakeServer>(clock_);
  RecordingSink sink_;
  ScriptedPrompt prompt_;
  PortAddress address_;
};

TEST_F(NetworkPortTest, OpenNegotiatesBinaryAndSetsTheLineWithoutWaitingForModemLines) {
  auto port = MakePort();
  server_->script.settingsDelayMs = 40;  // the rate answer comes late
  server_->script.purgeDelayMs = 7;      // the round trip
  const uint32_t start = clock_.now;
  ASSERT_EQ(port->Open(115200, 0), 1) << port->LastError();
  // The client asked for binary both ways and offered the COM port control.
  const std::vector<std::pair<uint8_t, uint8_t>> asked = {
      {kWill, kBinary}, {kDo, kBinary}, {kWill, kComPort}};
  ASSERT_GE(server_->options.size(), 3u);
  EXPECT_EQ(std::vector(server_->options.begin(), server_->options.begin() + 3),
            asked);
  // The server's echo was declined, suppress-go-ahead taken.
  EXPECT_NE(std::find(server_->options.begin(), server_->options.end(),
                      std::pair<uint8_t, uint8_t>{kDont, kEcho}),
            server_->options.end());
  EXPECT_EQ(server_->Values(kSetBaudRate),
            (std::vector<std::vector<uint8_t>>{{0x00, 0x01, 0xC2, 0x00}}));
  EXPECT_EQ(server_->Values(kSetDataSize), (std::vector<std::vector<uint8_t>>{{8}}));
  EXPECT_EQ(server_->Values(kSetParity), (std::vector<std::vector<uint8_t>>{{1}}));
  EXPECT_EQ(server_->Values(kSetStopSize), (std::vector<std::vector<uint8_t>>{{1}}));
  EXPECT_EQ(server_->Values(kSetControl),
            (std::vector<std::vector<uint8_t>>{{1}, {9}, {12}}));
  // Then the server's unread input is purged.
  EXPECT_EQ(server_->Values(kPurgeData), (std::vector<std::vector<uint8_t>>{{1}}));
  EXPECT_EQ(server_->commands.back().first, kPurgeData);
  // Open returned once the rate was confirmed, not before, and did not wait
  // for the control answers that never come.
  const uint32_t took = clock_.now - start;
  EXPECT_GE(took, 47u);
  EXPECT_LT(took, static_cast<uint32_t>(CNetworkPort::kAnswerLimitMs));
  // The purge's exchange is the round trip.
  EXPECT_EQ(port->RoundTripMs(), 7u);
  EXPECT_EQ(port->ReplyAllowanceMs(), 7u + CNetworkPort::kServerCharDelayMs);
  EXPECT_TRUE(prompt_.boxes.empty());
  // The round trip is in the log.
  EXPECT_EQ(sink_.Texts('L'),
            std::vector<std::string>{"Network port rfc2217://bench-pi:4000 : "
                                     "round trip 7 ms, reply windows 27 ms "
                                     "longer \r\n"});
  port->Close();
  EXPECT_EQ(port->ReplyAllowanceMs(), 0u);
}

TEST_F(NetworkPortTest, DataIsTakenOutOfTheStreamWhereverAReadCutsIt) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<uint8_t> data;
  };
  const std::vector<Case> cases = {
      {"escaped 0xFF split", {{0x01, kIac}, {kIac, 0x02}}, {0x01, 0xFF, 0x02}},
      {"notification split everywhere",
       {{0x03, kIac}, {kSb}, {kComPort}, {107, 0x30}, {kIac}, {kSe, 0x04}},
       {0x03, 0x04}},
      {"0xFF inside a notification",
       {{kIac, kSb, kComPort, 107, kIac, kIac, kIac, kSe, 0x05}}, {0x05}},
      {"negotiation split", {{0x06, kIac, kWill}, {kEcho, 0x07}}, {0x06, 0x07}},
      {"no-operation and go-ahead", {{0x08, kIac, 241, kIac, 249, 0x09}},
       {0x08, 0x09}},
      {"CR NUL is data in binary", {{0x0D, 0x00, 0x0D, 0x0A}},
       {0x0D, 0x00, 0x0D, 0x0A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto port = MakePort();
    ASSERT_EQ(port->Open(9600, 0), 1);
    for (const auto& chunk : c.chunks) server_->Queue(chunk);
    std::vector<uint8_t> got;
    // One Receive a chunk: the reader keeps its place between reads.
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const auto part = Drain(*port);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, c.data);
  }
  // The echo the server offered in one of them was declined.
  EXPECT_NE(std::find(server_->options.begin(), server_->options.end(),
                      std::pair<uint8_t, uint8_t>{kDont, kEcho}),
            server_->options.end());
}

TEST_F(NetworkPortTest, SendEscapes0xFF) {
  auto port = MakePort();
  ASSERT_EQ(port->Open(115200, 0), 1);
  const size_t before = server_->raw.size();
  const uint8_t block[] = {0x01, 0xFF, 0x0D, 0x00, 0xFF};
  EXPECT_EQ(port->Send(block, 5), 5);
  EXPECT_EQ(std::vector<uint8_t>(server_->raw.begin() + before, server_->raw.end()),
            (std::vector<uint8_t>{0x01, 0xFF, 0xFF, 0x0D, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(server_->data, std::vector<uint8_t>(block, block + 5));
}

TEST_F(NetworkPortTest, FlushRxPurgesTheServerAndDropsWhatCameBeforeItsAnswer) {
  auto port = MakePort();
  ASSERT_EQ(port->Open(115200, 0), 1);
  server_->Queue({0x11, 0x12});
  ASSERT_EQ(port->BytesAvailable(), 2);
  // Bytes still on their way when the purge is asked for.
  server_->Queue({0x13});
  ASSERT_TRUE(port->FlushRx());
  EXPECT_EQ(server_->Values(kPurgeData).size(), 2u);  // Open's and this
  EXPECT_EQ(port->BytesAvailable(), 0);
  // What the server sends after its answer is new.
  server_->Queue({0x14});
  EXPECT_EQ(Drain(*port), std::vector<uint8_t>{0x14});
}

TEST_F(NetworkPortTest, OneWireSendTakesTheEchoBackThroughTheServer) {
  server_->script.echo = true;
  auto port = MakePort();
  ASSERT_EQ(port->Open(115200, 1), 1);
  const uint8_t block[] = {0x0A, 0xFF, 0x09};
  const uint32_t start = clock_.now;
  EXPECT_EQ(port->Send(block, 3), 3);
  EXPECT_GE(clock_.now - start, 100u);  // the one-wire pause
  EXPECT_EQ(port->BytesAvailable(), 0);
  EXPECT_EQ(server_->Values(kPurgeData).size(), 2u);  // Open's and Send's
  // A whole, equal echo leaves no notice; only the round trip was logged.
  EXPECT_EQ(sink_.Texts('L').size(), 1u);
}

TEST_F(NetworkPortTest, AServerStillClosingTheLastConnectionIsTriedAgain) {
  server_->script.dropFirst = 3;
  auto port = MakePort();
  ASSERT_EQ(port->Open(115200, 0), 1) << port->LastError();
  EXPECT_EQ(server_->connections, 4);
  EXPECT_EQ(server_->Values(kSetBaudRate).size(), 1u);
  // The dropped connections were the opening's business: only the round
  // trip is in the log.
  EXPECT_EQ(sink_.Texts('L').size(), 1u);
}

TEST_F(NetworkPortTest, AnOpenThatFailsSaysWhatThePersonCanDo) {
  struct Case {
    const char* what;
    ServerScript script;
    bool connects;
    TcpLinkError::Kind failure;
    std::string error;
  };
  ServerScript silent;
  silent.speaksTelnet = false;
  ServerScript noComPort;
  noComPort.refuseComPort = true;
  ServerScript noBinary;
  noBinary.refuseBinary = true;
  ServerScript busy;
  busy.closeSaying = "Port already in use\r\n";
  ServerScript slowRate;
  slowRate.answeredBaud = 9600;
  ServerScript noAnswers;
  noAnswers.answerSettings = false;
  const std::vector<Case> cases = {
      {"host", {}, false, TcpLinkError::Kind::HostNotFound,
       "rfc2217://bench-pi:4000: host 'bench-pi' not found (system reason) - "
       "check the name, or give the address."},
      {"refused", {}, false, TcpLinkError::Kind::Refused,
       "rfc2217://bench-pi:4000: connection refused - nothing serves TCP port "
       "4000 on bench-pi (is ser2net running there, with this port in its "
       "configuration?)."},
      {"no answer", {}, false, TcpLinkError::Kind::TimedOut,
       "rfc2217://bench-pi:4000: no answer from bench-pi within 5 s - check "
       "the address, the network and the host's firewall."},
      {"plain TCP", silent, true, {},
       "rfc2217://bench-pi:4000: the server on TCP port 4000 does not speak "
       "RFC 2217 (no telnet COM port control answer within 3 s) - in "
       "ser2net's configuration its accepter must be telnet(rfc2217),tcp,..."},
      {"COM port refused", noComPort, true, {},
       "rfc2217://bench-pi:4000: the server on TCP port 4000 does not speak "
       "RFC 2217 (it refused the COM port control) - in ser2net's "
       "configuration its accepter must be telnet(rfc2217),tcp,..."},
      {"binary refused", noBinary, true, {},
       "rfc2217://bench-pi:4000: the server on TCP port 4000 does not speak "
       "RFC 2217 (it refused to send binary data) - in ser2net's "
       "configuration its accepter must be telnet(rfc2217),tcp,..."},
      {"busy", busy, true, {},
       "rfc2217://bench-pi:4000: the server closed the connection saying "
       "\"Port already in use\" - the port may be in use by another client, "
       "or its serial device may not open on the server."},
      {"rate", slowRate, true, {},
       "rfc2217://bench-pi:4000: the server's serial port does not take "
       "115200 baud."},
      {"settings unanswered", noAnswers, true, {},
       "rfc2217://bench-pi:4000: the server did not confirm the line "
       "settings (115200 baud, 8N1) within 3 s."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_ = std::make_unique<FakeServer>(clock_);
    server_->script = c.script;
    auto port = MakePort(c.failure, c.connects);
    const uint32_t start = clock_.now;
    EXPECT_EQ(port->Open(115200, 0), 0);
    EXPECT_EQ(port->LastError(), c.error);
    // A server that closes every connection is tried for a while only.
    EXPECT_LE(clock_.now - start,
              static_cast<uint32_t>(CNetworkPort::kBusyRetryMs +
                                    CNetworkPort::kAnswerLimitMs));
    // Nothing stays open.
    EXPECT_EQ(port->BytesAvailable(), 0);
    EXPECT_EQ(port->ReplyAllowanceMs(), 0u);
  }
  EXPECT_TRUE(prompt_.boxes.empty());
}

TEST_F(NetworkPortTest, ADroppedConnectionFailsAsAVanishedDevice) {
  auto port = MakePort();
  ASSERT_EQ(port->Open(115200, 0), 1);
  server_->Queue({0x21});
  server_->closeAfterQueue = true;
  // What came before the end can still be read.
  EXPECT_EQ(port->BytesAvailable(), 1);
  EXPECT_EQ(Drain(*port), std::vector<uint8_t>{0x21});
  EXPECT_EQ(port->BytesAvailable(), 0);
  const uint8_t b = 0x08;
  EXPECT_EQ(port->Send(&b, 1), 0);
  EXPECT_FALSE(port->FlushRx());
  ASSERT_EQ(prompt_.boxes.size(), 1u);
  EXPECT_EQ(prompt_.boxes[0].text, "Error flushing COM port RX buffer!");
  const auto logs = sink_.Texts('L');
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], "Network port rfc2217://bench-pi:4000 : the connection "
                     "ended (closed by the server) \r\n");
}

TEST_F(NetworkPortTest, FlushesOfAClosedPortSaySo) {
  auto port = MakePort();
  EXPECT_FALSE(port->FlushRx());
  EXPECT_FALSE(port->FlushTx());
  ASSERT_EQ(prompt_.boxes.size(), 2u);
  EXPECT_EQ(prompt_.boxes[0].text,
            "Channel not open! Cannot flush an unopened channel.");
}

}  // namespace
