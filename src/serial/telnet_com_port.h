// The telnet side of a network serial port (RFC 854 with the COM port
// control of RFC 2217): the codes, the encoding of data and commands, and
// a reader that separates the data from the commands in what the server
// sends. Portable: no socket here (tcp_link.h carries the bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telnet {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

// Options.
constexpr uint8_t kBinary = 0;            // TRANSMIT-BINARY
constexpr uint8_t kEcho = 1;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPort = 44;          // COM-PORT-OPTION

// COM port commands, client to server; the server answers each with the
// same code plus kServerOffset.
constexpr uint8_t kSetBaudRate = 1;
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kNotifyLineState = 6;
constexpr uint8_t kNotifyModemState = 7;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;

// Values.
constexpr uint8_t kParityNone = 1;
constexpr uint8_t kStopBitsOne = 1;
constexpr uint8_t kControlNoFlowControl = 1;
constexpr uint8_t kControlDtrOff = 9;
constexpr uint8_t kControlRtsOff = 12;
constexpr uint8_t kPurgeReceive = 1;  // the server's receive buffer

// Appends `count` data bytes to `out`, each 0xFF doubled.
void AppendData(std::vector<uint8_t>& out, const uint8_t* data, int count);
// Appends IAC `verb` `option`.
void AppendOption(std::vector<uint8_t>& out, uint8_t verb, uint8_t option);
// Appends the COM port command `command` with `value` (0xFF doubled):
// IAC SB COM-PORT-OPTION command value IAC SE.
void AppendComPort(std::vector<uint8_t>& out, uint8_t command,
                   const std::vector<uint8_t>& value);
// The four bytes of a baud rate, most significant first.
std::vector<uint8_t> BaudValue(uint32_t baud);

// What the reader found, in the order the server sent it.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void Data(uint8_t byte) = 0;
  // IAC WILL/WONT/DO/DONT `option`.
  virtual void Option(uint8_t verb, uint8_t option) = 0;
  // A complete subnegotiation of COM-PORT-OPTION: the command code and its
  // value, escapes removed. Subnegotiations of other options are dropped.
  virtual void ComPort(uint8_t command, const std::vector<uint8_t>& value) = 0;
};

// Splits the server's stream into data and commands. A command or an
// escaped 0xFF may be cut anywhere between two reads: the reader keeps its
// place from one Feed to the next.
class StreamReader {
 public:
  void Feed(const uint8_t* bytes, int count, StreamHandler& handler);

 private:
  enum class State { Data, Iac, Verb, Sub, SubIac };
  // A subnegotiation longer than this is not one this side reads: the
  // rest of it is dropped (the end is still found).
  static constexpr size_t kMaxSub = 64;

  State state_ = State::Data;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;
  bool subOverflow_ = false;
};

}  // namespace telnet
