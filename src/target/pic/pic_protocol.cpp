// The serial conversation with the PIC24 / dsPIC bootloader: row writes with
// acknowledgement and retries, reading the target's reset vector, the whole
// programming run, and the version requests.
//
// The bootloader answers a write with one byte: 0x01 accepted, 0x00 refused;
// anything else on the line is skipped while waiting. A request is tried at
// most 5 times. All waiting goes through the programmer's clock.
#include <cstdint>
#include <cstdio>
#include <string>

#include "target/ack_wait.h"
#include "target/pic/pic_programmer.h"
#include "target/text.h"

namespace {

constexpr uint8_t kCmdReadFlash = 0x02;
constexpr uint8_t kCmdWriteProgram = 0x03;
constexpr uint8_t kCmdWriteEeprom = 0x05;
constexpr uint8_t kCmdWriteConfig = 0x07;
constexpr uint8_t kCmdRestart = 0x08;
constexpr uint8_t kCmdVersion = 0x10;
constexpr uint8_t kCmdVersionAddresses = 0x11;

constexpr int kAttempts = 5;
constexpr uint32_t kReadWaitMs = 1000;
constexpr int kFlashReadBytes = 1536;
constexpr int kReplyBytes = 12;
constexpr uint32_t kReplyWaitMs = 50;

void TraceBytes(std::FILE* trace, const uint8_t* bytes, int count) {
  if (trace == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (i % 16 == 0) std::fputs("\n", trace);
    std::fprintf(trace, "%02x", bytes[i]);
  }
  std::fflush(trace);
}

// Receives exactly `count` bytes that BytesAvailable() has reported; false
// if the channel hands over fewer.
bool ReceiveAll(CCommChannel& channel, uint8_t* buffer, int count) {
  int got = 0;
  while (got < count) {
    const int n = channel.Receive(buffer + got, count - got);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

// The row write shared by WriteRow and WriteRowTraced (trace may be null).
int WriteRowExchange(CMemoryPIC& row, CCommChannel* channel, Clock& clock,
                     std::FILE* trace) {
  // Program and EEPROM rows without data have nothing to send.
  if (row.empty == 1 && row.rowKind != kRowConfig) return 0;
  if (channel == nullptr || !channel->FlushRx()) return 1;
  // The dsPIC30F bootloader takes seven configuration registers only.
  if (row.rowKind == kRowConfig && row.family == 0 && row.rowIndex == 7) {
    return 0;
  }
  const uint8_t* block = row.block.get();
  const uint32_t a = static_cast<uint32_t>(row.baseAddress);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (row.stopGate != nullptr && row.stopGate->Stopping()) return 1;
    switch (row.rowKind) {
      case kRowProgram:
      case kRowEeprom: {
        const bool program = row.rowKind == kRowProgram;
        const uint8_t header[4] = {
            program ? kCmdWriteProgram : kCmdWriteEeprom,
            static_cast<uint8_t>(a & 0xFF), static_cast<uint8_t>((a >> 8) & 0xFF),
            static_cast<uint8_t>((a >> 16) & 0xFF)};
        channel->Send(header, 4);
        Trace(trace, Format(program ? "Program Address:0x%08x"
                                    : "EEProm Address:0x%08x",
                            row.baseAddress)
                         .c_str());
        const int count = program ? 3 * row.rowLength : 2 * row.rowLength;
        channel->Send(block, count);
        TraceBytes(trace, block, count);
        break;
      }
      default: {
        // Register 0 opens the configuration write with 0x07; registers
        // 1 .. 7 follow without a command byte. Block byte 2 is not sent.
        const uint8_t reg0[4] = {kCmdWriteConfig, 0xFF, block[0], block[1]};
        const uint8_t regN[3] = {0xFF, block[0], block[1]};
        const uint8_t* request = row.rowIndex == 0 ? reg0 : regN;
        const int count = row.rowIndex == 0 ? 4 : 3;
        channel->Send(request, count);
        Trace(trace, Format("FuseBits Row:%02d Address:0x%08x", row.rowIndex,
                            row.baseAddress)
                         .c_str());
        TraceBytes(trace, request, count);
        break;
      }
    }
    const AckAnswer ack =
        WaitForAck(*channel, clock, ReplyWindowMs(kAckWindowMs, 1, row.baudRate),
                   row.stopGate);
    if (ack == AckAnswer::Stopped) return 1;  // the caller says why
    if (ack == AckAnswer::Accepted) {
      Trace(trace, "Target ack : COMMAND_ACK");
      Trace(trace, "\n\n");
      return 0;
    }
    if (ack == AckAnswer::Refused) {
      Trace(trace, "Target ack : COMMAND_NACK");
      Trace(trace, "\n\n");
    }
    clock.SleepMs(5);
    if (!channel->FlushRx()) {
      Trace(trace, "FlushRX fail!!");
      Trace(trace, "\n\n");
      return 1;
    }
    Trace(trace, "Target ack : COMMAND_NACK");
  }
  Trace(trace, "\n\n");
  return 1;
}

// Sends a one-byte request with a 12-byte reply: flushes and 100 ms, then up
// to 5 tries of send, 50 ms, reply complete? else 100 ms. A late reply is
// not discarded between tries. On success the reply is received and both
// directions are flushed again after it is decoded (see FinishRequest).
bool RequestTwelveBytes(CProgramer& programmer, uint8_t command,
                        uint8_t* reply) {
  CCommChannel* channel = programmer.channel;
  if (channel == nullptr) return false;
  const uint32_t replyWait = programmer.ReplyWindowMs(kReplyWaitMs, kReplyBytes);
  channel->FlushTx();
  channel->FlushRx();
  if (!programmer.Pause(100)) return false;
  // Nothing was asked for during the pause: what came in then is the tail
  // of an earlier reply that arrived in pieces (the handshake leaves such
  // bytes behind when it retries the ID request). Discarded, so that it
  // cannot pass for the start of this reply.
  channel->FlushRx();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (programmer.StopRequested()) return false;
    channel->Send(&command, 1);
    if (!programmer.Pause(replyWait)) return false;
    if (channel->BytesAvailable() >= kReplyBytes) {
      return ReceiveAll(*channel, reply, kReplyBytes);
    }
    if (!programmer.Pause(100)) return false;
  }
  return false;
}

void FinishRequest(CCommChannel* channel, Clock& clock) {
  channel->FlushTx();
  channel->FlushRx();
  clock.SleepMs(100);
}

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int CMemoryPIC::WriteRow(CCommChannel* channel) {
  return WriteRowExchange(*this, channel, clock, nullptr);
}

int CMemoryPIC::WriteRowTraced(CCommChannel* channel, std::FILE* trace) {
  return WriteRowExchange(*this, channel, clock, trace);
}

int CProgramerPIC::ReadTargetData() {
  PostStatus("[Message] : Reading Target Data..\r\n");
  if (channel == nullptr || memory[0] == nullptr) {
    PostStatus("[Error] : Flash Reading TimeOut!!\r\n");
    return 0;
  }
  channel->FlushRx();
  channel->FlushTx();
  if (!Pause(100)) return 0;  // the job says why

  static const uint8_t kRequest[4] = {kCmdReadFlash, 0x00, 0x00, 0x00};
  const uint32_t window = ReplyWindowMs(kReadWaitMs, kFlashReadBytes);
  bool arrived = false;
  for (int attempt = 0; attempt < kAttempts && !arrived; ++attempt) {
    if (StopRequested()) return 0;  // the job says why
    channel->Send(kRequest, 4);
    const uint32_t start = clock.NowMs();
    for (;;) {
      if (StopRequested()) return 0;
      if (channel->BytesAvailable() >= kFlashReadBytes) {
        arrived = true;
        break;
      }
      if (clock.NowMs() - start >= window) break;
      clock.SleepMs(1);
    }
    if (arrived) break;
    clock.SleepMs(5);
    if (!channel->FlushRx()) break;  // a dead channel: give up at once
  }
  uint8_t r[kFlashReadBytes];
  if (!arrived || !ReceiveAll(*channel, r, kFlashReadBytes)) {
    PostStatus("[Error] : Flash Reading TimeOut!!\r\n");
    return 0;
  }

  // The two instructions the target holds at address 0 (its reset vector,
  // which jumps into the bootloader) replace whatever the image held there.
  char vector[17];
  std::snprintf(vector, sizeof vector, "%02x%02x%02x00%02x%02x%02x00", r[2],
                r[1], r[0], r[5], r[4], r[3]);
  for (int k = 0; k < 4; ++k) memory[0]->StoreWord(k, vector + 4 * k);

  for (auto& row : memory) {
    if (row != nullptr) row->PackRow();
  }
  return 1;
}

bool CProgramerPIC::ProgramTarget() {
  PostStatus("[Message] : Start Firmware upgrade...\r\n");
  progress = 0;
  for (size_t i = 0; i < memory.size(); ++i) {
    if (StopRequested()) {
      PostStatus(kOperatorStopLine);
      return false;
    }
    CMemory* row = memory[i].get();
    if (row == nullptr) continue;
    row->stopGate = stopGate;
    row->baudRate = baudRate;
    // Empty program and EEPROM rows send nothing; configuration rows are
    // always sent.
    if (row->empty == 0 || row->rowKind == kRowConfig) ++rowsSent;
    const int failed = rowTrace != nullptr
                           ? row->WriteRowTraced(channel, rowTrace)
                           : row->WriteRow(channel);
    if (failed != 0) {
      if (StopRequested()) {
        PostStatus(kOperatorStopLine);
        return false;
      }
      PostStatus(Format("[Error] : Address 0x%x Flash Programing Fail!!\r\n",
                        static_cast<unsigned>(row->baseAddress)));
      return false;
    }
    if (row->rowKind == kRowProgram && row->empty == 0) {
      // An image without program data above unit 0 has no highest address
      // to measure against: such rows count as done.
      if (highestAddress <= 0) {
        progress = 100;
      } else {
        const int64_t p =
            static_cast<int64_t>(row->baseAddress) * 100 / highestAddress;
        progress = p > 100 ? 100 : static_cast<int>(p);
      }
      if (i % 2 == 0) PostProgress(progress, "Flash Programing...");
    }
  }
  const uint8_t restart = kCmdRestart;
  if (channel != nullptr) channel->Send(&restart, 1);
  progress = 100;
  PostProgress(100, "Programing Successfully...");
  PostStatus("[Message] : Successfully Done !!\r\n");
  return true;
}

int CProgramerPIC::ReadTargetVersion(VersionInfo* info, int* versionFlag) {
  uint8_t reply[kReplyBytes];
  if (!RequestTwelveBytes(*this, kCmdVersion, reply)) return 0;
  info->productCode = Le16(reply + 0);
  info->appVersion = Le16(reply + 4);
  info->bootVersion = Le16(reply + 8);
  // The reply has no field of its own for the flag; byte 7, the upper byte
  // of the word after the application version, is 0x00 on a target whose
  // version may be compared.
  *versionFlag = reply[7] == 0x00 ? 1 : 0;
  info->productCodeText = Format("%d", info->productCode);
  info->appVersionText = VersionText(info->appVersion);
  info->bootVersionText = VersionText(info->bootVersion);
  PostStatus(Format(
      "[Message] : Target Version Info (P Code:%s, App Ver:%s, Boot Ver:%s)\r\n",
      info->productCodeText.c_str(), info->appVersionText.c_str(),
      info->bootVersionText.c_str()));
  FinishRequest(channel, clock);
  return 1;
}

int CProgramerPIC::ReadVersionAddresses(VersionAddresses* addresses) {
  uint8_t reply[kReplyBytes];
  if (!RequestTwelveBytes(*this, kCmdVersionAddresses, reply)) {
    return 0;
  }
  addresses->productCodeAddress = Le32(reply + 0);
  addresses->appVersionAddress = Le32(reply + 4);
  addresses->auxAddress = Le32(reply + 8);
  FinishRequest(channel, clock);
  return 1;
}
