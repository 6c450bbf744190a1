// The S3F8 bootloader protocol: row writes with acknowledgement and retries,
// programming the whole image, restart and the version request.
//
// Commands (PC to target):
//   0x03 addrLo addrHi + 128 bytes   write flash row        -> ACK byte
//   0x05 addrLo addrHi + 128 bytes   write EEPROM row       -> ACK byte
//   0x07 + 4 bytes                   write fuse row         -> ACK byte
//   0x08                             restart                (no answer)
//   0x10                             read version           -> 12 bytes
// The acknowledgement is 0x01 (accepted) or 0x00 (refused, try again); any
// other byte is ignored while waiting.
#include <cstdio>
#include <string>

#include "target/ack_wait.h"
#include "target/fixed_reply.h"
#include "target/format.h"
#include "target/row_exchange.h"
#include "target/sam/sam_programmer.h"

namespace {

constexpr uint8_t kCmdWriteFlash = 0x03;
constexpr uint8_t kCmdWriteEeprom = 0x05;
constexpr uint8_t kCmdWriteFuse = 0x07;
constexpr uint8_t kCmdRestart = 0x08;
constexpr uint8_t kCmdReadVersion = 0x10;
constexpr int kAttempts = 5;
constexpr int kVersionReplySize = 12;
constexpr uint32_t kReplyWaitMs = 50;
// The line stays quiet this long after the version reply for it to be
// taken (as for the PIC family's 12-byte replies).
constexpr uint32_t kReplyGuardMs = 100;

// The row exchange shared by WriteRow and WriteRowTraced; `trace` may be
// null. 0 written or nothing to write, 1 failed.
int ExchangeRow(CMemorySAM& row, CCommChannel* channel, Clock& clock,
                std::FILE* trace) {
  if (row.empty == 1) return 0;
  if (channel == nullptr) return 1;
  if (!channel->FlushRx()) return 1;

  uint8_t header[3];
  int headerSize = 1;
  std::string addressLine;
  if (row.rowKind == kRowConfig) {
    header[0] = kCmdWriteFuse;
  } else {
    header[0] = row.rowKind == kRowProgram ? kCmdWriteFlash : kCmdWriteEeprom;
    // Bits 0..15 of the base address; an EEPROM row sends its offset inside
    // the EEPROM (bit 16 dropped).
    header[1] = static_cast<uint8_t>(row.baseAddress & 0xFF);
    header[2] = static_cast<uint8_t>((row.baseAddress >> 8) & 0xFF);
    headerSize = 3;
    addressLine = Format(row.rowKind == kRowProgram ? "->Program Address:0x%08x"
                                                    : "->EEProm Address:0x%08x",
                         static_cast<unsigned>(row.baseAddress));
  }
  const int dataSize =
      row.rowLength < row.blockSize ? row.rowLength : row.blockSize;

  static constexpr RowAckTrace kWords = {"<-Target ACK : 1", "<-Target ACK : 0",
                                         "Taget ack : COMMAND_NACK \n\n"};
  return WriteRowAcknowledged(row, *channel, clock, trace, kWords, [&] {
    channel->Send(header, headerSize);
    Trace(trace, addressLine.c_str());
    channel->Send(row.Block(), dataSize);
    if (trace != nullptr) {
      if (row.rowKind == kRowConfig)
        Trace(trace, Format("->FuseBits Row:%02d Address:0x%08x",
                            static_cast<unsigned>(row.rowIndex),
                            static_cast<unsigned>(row.baseAddress))
                         .c_str());
      TraceRowBytes(trace, row.Block(), dataSize);
      Trace(trace, "\n\n");
    }
    return headerSize + dataSize;
  });
}

}  // namespace

int CMemorySAM::WriteRow(CCommChannel* channel) {
  return ExchangeRow(*this, channel, clock, nullptr);
}

int CMemorySAM::WriteRowTraced(CCommChannel* channel, std::FILE* trace) {
  return ExchangeRow(*this, channel, clock, trace);
}

int CProgramerSAM::ReadTargetData() {
  // Nothing is read back from this family's targets; the rows are packed.
  PostStatus("[Message] : Reading Target Data..\r\n");
  for (auto& row : memory)
    if (row != nullptr) row->PackRow();
  return 1;
}

bool CProgramerSAM::ProgramTarget() {
  // The rows are counted before the run is announced: a stop asked for as
  // soon as it is can already say how long they take.
  int rowsLeft = 0;
  for (const auto& row : memory) rowsLeft += row && row->empty == 0 ? 1 : 0;
  ReportRowsLeft(rowsLeft);
  PostStatus("[Message] : Start Firmware upgrade...\r\n");
  progress = 0;
  // This bootloader has no read command: what was written cannot be read
  // back (the job tells the operator before programming).
  verifyResult = verifyAfterWriting ? VerifyResult::Unsupported
                                    : VerifyResult::NotRequested;
  for (auto& row : memory) {
    if (StopRequested()) {
      ReportStop();
      return false;
    }
    if (row == nullptr) continue;
    row->stopGate = stopGate;
    row->baudRate = baudRate;
    if (row->empty == 0) ++rowsSent;  // empty rows send nothing
    const int failed = rowTrace != nullptr
                           ? row->WriteRowTraced(channel, rowTrace)
                           : row->WriteRow(channel);
    if (failed != 0) {
      if (StopRequested()) {
        ReportStop();
        return false;
      }
      PostStatus(Format("[Error] : Address 0x%x Flash Programing Fail!!\r\n",
                        static_cast<unsigned>(row->baseAddress)));
      return false;
    }
    if (row->empty == 0) {
      ++rowsWritten;
      ReportRowsLeft(--rowsLeft);
    }
    if (row->rowKind == kRowProgram && row->empty == 0) {
      // With the only flash byte at address 0 there is nothing left to
      // divide by: that row completes the flash, 100 %.
      progress =
          highestAddress > 0
              ? static_cast<int>(static_cast<long long>(row->baseAddress) *
                                 100 / highestAddress)
              : 100;
      if (progress > 100) progress = 100;
      PostProgress(progress, "Flash Programing...");
    }
  }
  // Restart the target; no answer is awaited. Without a channel nothing can
  // be restarted, so that is not reported as success.
  if (channel == nullptr) return false;
  const uint8_t restart = kCmdRestart;
  channel->Send(&restart, 1);
  progress = 100;
  PostProgress(progress, "Programing Successfully...");
  PostStatus("[Message] : Successfully Done !!\r\n");
  return true;
}

int CProgramerSAM::ReadTargetVersion(VersionInfo* info, int* /*versionFlag*/) {
  // The version flag is never written by this family.
  if (channel == nullptr) return 0;
  channel->FlushTx();
  LineWatch watch(*channel, clock, stopGate);
  watch.Flush();
  if (!Pause(100)) return 0;

  // Each try waits for a quiet line first, so what came late for one try
  // is dropped before the next (see fixed_reply.h).
  const uint32_t replyWait = ReplyWindowMs(kReplyWaitMs, kVersionReplySize);
  uint8_t reply[kVersionReplySize] = {};
  bool answered = false;
  for (int attempt = 0; attempt < kAttempts && !answered; ++attempt) {
    if (StopRequested()) return 0;
    if (!watch.AwaitQuiet()) return 0;
    const uint8_t request = kCmdReadVersion;
    const ReplyEnd end = TakeReply(watch, &request, 1, reply, kVersionReplySize,
                                   replyWait, kReplyGuardMs);
    if (end == ReplyEnd::Stopped) return 0;
    if (end == ReplyEnd::Taken)
      answered = true;
    else if (!Pause(100))
      return 0;
  }
  if (!answered) return 0;

  // High byte first; bytes 2, 3, 6, 7, 10, 11 are not used.
  const uint16_t productCode = static_cast<uint16_t>(reply[0] << 8 | reply[1]);
  const uint16_t appVersion = static_cast<uint16_t>(reply[4] << 8 | reply[5]);
  const uint16_t bootVersion = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
  if (info != nullptr) {
    info->productCode = productCode;
    info->appVersion = appVersion;
    info->bootVersion = bootVersion;
    info->productCodeText = std::to_string(productCode);
    info->appVersionText = VersionText(appVersion);
    info->bootVersionText = VersionText(bootVersion);
  }
  PostStatus(
      Format("[Message] : Targt Version Info (P Code:0x%x, App Ver:0x%x, Boot "
             "Ver:0x%x)\r\n",
             productCode, appVersion, bootVersion));

  channel->FlushTx();
  channel->FlushRx();
  clock.SleepMs(100);
  return 1;
}
