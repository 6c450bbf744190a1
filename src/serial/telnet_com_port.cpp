#include "serial/telnet_com_port.h"

namespace telnet {

void AppendData(std::vector<uint8_t>& out, const uint8_t* data, int count) {
  for (int i = 0; i < count; ++i) {
    out.push_back(data[i]);
    if (data[i] == kIac) out.push_back(kIac);
  }
}

void AppendOption(std::vector<uint8_t>& out, uint8_t verb, uint8_t option) {
  out.insert(out.end(), {kIac, verb, option});
}

void AppendComPort(std::vector<uint8_t>& out, uint8_t command,
                   const std::vector<uint8_t>& value) {
  out.insert(out.end(), {kIac, kSb, kComPort, command});
  AppendData(out, value.data(), static_cast<int>(value.size()));
  out.insert(out.end(), {kIac, kSe});
}

std::vector<uint8_t> BaudValue(uint32_t baud) {
  return {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
          static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
}

void StreamReader::Feed(const uint8_t* bytes, int count,
                        StreamHandler& handler) {
  for (int i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    switch (state_) {
      case State::Data:
        if (b == kIac) {
          state_ = State::Iac;
        } else {
          handler.Data(b);
        }
        break;
      case State::Iac:
        if (b == kIac) {  // an escaped 0xFF: data
          handler.Data(b);
          state_ = State::Data;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = State::Verb;
        } else if (b == kSb) {
          sub_.clear();
          subOverflow_ = false;
          state_ = State::Sub;
        } else {
          // NOP, GA, a stray SE and the other two-byte commands carry
          // nothing for a serial line.
          state_ = State::Data;
        }
        break;
      case State::Verb:
        handler.Option(verb_, b);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == kIac) {
          state_ = State::SubIac;
        } else if (sub_.size() < kMaxSub) {
          sub_.push_back(b);
        } else {
          subOverflow_ = true;
        }
        break;
      case State::SubIac:
        if (b == kIac) {  // an escaped 0xFF inside the subnegotiation
          if (sub_.size() < kMaxSub) {
            sub_.push_back(b);
          } else {
            subOverflow_ = true;
          }
          state_ = State::Sub;
          break;
        }
        // IAC SE ends it; any other command after IAC ends it too (a
        // server that forgot the SE), and is then read as a command.
        if (!subOverflow_ && sub_.size() >= 2 && sub_[0] == kComPort) {
          handler.ComPort(sub_[1],
                          std::vector<uint8_t>(sub_.begin() + 2, sub_.end()));
        }
        sub_.clear();
        state_ = State::Data;
        if (b != kSe) {
          state_ = State::Iac;
          --i;  // read this byte again, as the command after an IAC
        }
        break;
    }
  }
}

}  // namespace telnet
