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
#include <vector>

#include "target/ack_wait.h"
#include "target/fixed_reply.h"
#include "target/format.h"
#include "target/pic/pic_programmer.h"
#include "target/row_exchange.h"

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
// How long the line must stay quiet after a 12-byte reply for it to be
// taken: longer than the gaps of a reply that arrives in pieces, so that
// the rest of a reply whose start passed for the end of another shows.
constexpr uint32_t kReplyGuardMs = 100;

// Sends the row once (tracing it when `trace` is set); the bytes sent.
int SendRow(CMemoryPIC& row, CCommChannel& channel, std::FILE* trace) {
  const uint8_t* block = row.Block();
  const uint32_t a = static_cast<uint32_t>(row.baseAddress);
  if (row.rowKind == kRowProgram || row.rowKind == kRowEeprom) {
    const bool program = row.rowKind == kRowProgram;
    const uint8_t header[4] = {
        program ? kCmdWriteProgram : kCmdWriteEeprom,
        static_cast<uint8_t>(a & 0xFF), static_cast<uint8_t>((a >> 8) & 0xFF),
        static_cast<uint8_t>((a >> 16) & 0xFF)};
    channel.Send(header, 4);
    Trace(trace, Format(program ? "Program Address:0x%08x"
                                : "EEProm Address:0x%08x",
                        row.baseAddress)
                     .c_str());
    const int count = program ? 3 * row.rowLength : 2 * row.rowLength;
    channel.Send(block, count);
    TraceRowBytes(trace, block, count);
    return 4 + count;
  }
  // Register 0 opens the configuration write with 0x07; registers 1 .. 7
  // follow without a command byte. Block byte 2 is not sent.
  const uint8_t reg0[4] = {kCmdWriteConfig, 0xFF, block[0], block[1]};
  const uint8_t regN[3] = {0xFF, block[0], block[1]};
  const uint8_t* request = row.rowIndex == 0 ? reg0 : regN;
  const int count = row.rowIndex == 0 ? 4 : 3;
  channel.Send(request, count);
  Trace(trace, Format("FuseBits Row:%02d Address:0x%08x", row.rowIndex,
                      row.baseAddress)
                   .c_str());
  TraceRowBytes(trace, request, count);
  return count;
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
  static constexpr RowAckTrace kWords = {"Target ack : COMMAND_ACK",
                                         "Target ack : COMMAND_NACK",
                                         "Target ack : COMMAND_NACK"};
  return WriteRowAcknowledged(row, *channel, clock, trace, kWords, [&] {
    return SendRow(row, *channel, trace);
  });
}

// Sends a one-byte request with a 12-byte reply: flushes and 100 ms, then up
// to 5 tries of: a quiet line, the request, the reply within 50 ms (in as
// many pieces as it comes) and nothing after it for 100 ms, else 100 ms and
// the next try. What comes late for one try is dropped before the next (see
// fixed_reply.h). On success both directions are flushed again after the
// reply is decoded (see FinishRequest).
bool RequestTwelveBytes(CProgramer& programmer, uint8_t command,
                        uint8_t* reply) {
  CCommChannel* channel = programmer.channel;
  if (channel == nullptr) return false;
  const uint32_t replyWait = programmer.ReplyWindowMs(kReplyWaitMs, kReplyBytes);
  channel->FlushTx();
  LineWatch watch(*channel, programmer.clock, programmer.stopGate);
  watch.Flush();
  if (!programmer.Pause(100)) return false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (programmer.StopRequested()) return false;
    if (!watch.AwaitQuiet()) return false;
    const ReplyEnd end = TakeReply(watch, &command, 1, reply, kReplyBytes,
                                   replyWait, kReplyGuardMs);
    if (end == ReplyEnd::Taken) return true;
    if (end == ReplyEnd::Stopped) return false;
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

namespace {

enum class ReadEnd { Read, TimedOut, Refused, Stopped };

// One 0x02 read: the request with the unit address, then 1536 bytes (512
// instructions, each upper byte first) within the read window, widened at
// slow rates, in as many pieces as they come, and a quiet line after them.
// Up to 5 attempts, each after a quiet line; after a failed one a 5 ms
// pause and a receive flush, and a flush that fails ends the tries at once.
// `accept`, when given, judges a complete reply: one it refuses is read
// again, and Refused says that the last attempt ended so.
ReadEnd ReadProgramMemory(CProgramer& programmer, LineWatch& watch,
                          uint32_t address, uint8_t* reply,
                          bool (*accept)(const uint8_t*) = nullptr) {
  Clock& clock = programmer.clock;
  const uint8_t request[4] = {kCmdReadFlash, static_cast<uint8_t>(address & 0xFF),
                              static_cast<uint8_t>((address >> 8) & 0xFF),
                              static_cast<uint8_t>((address >> 16) & 0xFF)};
  const uint32_t window = programmer.ReplyWindowMs(kReadWaitMs, kFlashReadBytes);
  ReadEnd last = ReadEnd::TimedOut;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (programmer.StopRequested()) return ReadEnd::Stopped;
    if (!watch.AwaitQuiet()) return ReadEnd::Stopped;
    const ReplyEnd end =
        TakeReply(watch, request, 4, reply, kFlashReadBytes, window, kQuietMs);
    if (end == ReplyEnd::Stopped) return ReadEnd::Stopped;
    if (end == ReplyEnd::Taken) {
      if (accept == nullptr || accept(reply)) return ReadEnd::Read;
      last = ReadEnd::Refused;
    } else {
      last = ReadEnd::TimedOut;
    }
    clock.SleepMs(5);
    if (!watch.Flush()) break;  // a dead channel: give up at once
  }
  return last;
}

}  // namespace

int CProgramerPIC::ReadTargetData() {
  PostStatus("[Message] : Reading Target Data..\r\n");
  if (channel == nullptr || memory[0] == nullptr) {
    PostStatus("[Error] : Flash Reading TimeOut!!\r\n");
    return 0;
  }
  LineWatch watch(*channel, clock, stopGate);
  watch.Flush();
  channel->FlushTx();
  if (!Pause(100)) return 0;  // the job says why

  // The reset vector is written back into row 0, so it must be what the
  // target holds: a GOTO. Anything else (a reply shifted by noise) is read
  // again, and never written.
  uint8_t r[kFlashReadBytes];
  const ReadEnd end = ReadProgramMemory(*this, watch, 0, r, IsGotoInstruction);
  if (end == ReadEnd::Stopped) return 0;  // the job says why
  if (end == ReadEnd::Refused) {
    PostStatus(
        "[Error] : The reset vector read from the target is not a GOTO "
        "instruction!!\r\n");
    return 0;
  }
  if (end != ReadEnd::Read) {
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

namespace {

// Whether WriteRow sends the row at all: program and EEPROM rows with data,
// and every configuration register but the dsPIC30F's register 7.
bool RowGoesOut(const CMemory& row) {
  if (row.rowKind != kRowConfig) return row.empty == 0;
  return !(row.family == 0 && row.rowIndex == 7);
}

// Instruction k of a row as sent: block bytes d0 d1 d2. A 0x02 reply
// carries each instruction upper byte first, d2 d1 d0 (as the reset-vector
// read takes it).
bool SameInstruction(const uint8_t* sent, const uint8_t* read) {
  return sent[0] == read[2] && sent[1] == read[1] && sent[2] == read[0];
}

}  // namespace

VerifyResult CProgramerPIC::VerifyWritten() {
  PostStatus("[Message] : Verifying Target Data..\r\n");
  rowsVerified = 0;
  if (channel == nullptr) return VerifyResult::ReadFailed;
  // Only program memory can be read back; EEPROM and configuration rows
  // cannot be checked with this bootloader.
  std::vector<CMemory*> rows;
  for (int i = 0; i < kPicProgramRows && i < static_cast<int>(memory.size());
       ++i) {
    CMemory* row = memory[static_cast<size_t>(i)].get();
    if (row != nullptr && row->rowKind == kRowProgram && row->empty == 0)
      rows.push_back(row);
  }
  if (rows.empty()) return VerifyResult::Passed;
  // One read returns 512 instructions: one row of 512, or 16 rows of 32
  // (family code 0). A read starts at the first written row not yet checked
  // and checks every written row it covers.
  const int instructionsPerRead = kFlashReadBytes / 3;
  std::vector<size_t> readStarts;  // index into rows of each read's first row
  for (size_t i = 0; i < rows.size();) {
    readStarts.push_back(i);
    const int end = rows[i]->baseAddress + 2 * instructionsPerRead;
    while (i < rows.size() && rows[i]->baseAddress < end) ++i;
  }

  // Whatever the last acknowledgement left on the line (a late or doubled
  // answer) must not be read as the start of a reply.
  channel->FlushTx();
  LineWatch watch(*channel, clock, stopGate);
  watch.Flush();
  if (!Pause(100)) {
    ReportStop();
    return VerifyResult::Stopped;
  }
  PostProgress(0, "Verifying...");
  uint8_t reply[kFlashReadBytes];
  for (size_t r = 0; r < readStarts.size(); ++r) {
    const size_t first = readStarts[r];
    const size_t last = r + 1 < readStarts.size() ? readStarts[r + 1] : rows.size();
    const int readBase = rows[first]->baseAddress;
    const ReadEnd end =
        ReadProgramMemory(*this, watch, static_cast<uint32_t>(readBase), reply);
    if (end == ReadEnd::Stopped) {
      ReportStop();
      return VerifyResult::Stopped;
    }
    if (end != ReadEnd::Read) {
      verifyAddress = readBase;
      PostStatus("[Error] : Flash Reading TimeOut!!\r\n");
      PostStatus(Format("[Error] : Address 0x%x Verify Fail!!\r\n",
                        static_cast<unsigned>(readBase)));
      return VerifyResult::ReadFailed;
    }
    for (size_t k = first; k < last; ++k) {
      CMemory& row = *rows[k];
      const uint8_t* read = reply + 3 * ((row.baseAddress - readBase) / 2);
      const uint8_t* sent = row.Block();
      for (int n = 0; n < row.rowLength; ++n) {
        if (SameInstruction(sent + 3 * n, read + 3 * n)) continue;
        verifyAddress = row.baseAddress + 2 * n;
        PostStatus(Format("[Error] : Address 0x%x Verify Fail!!\r\n",
                          static_cast<unsigned>(verifyAddress)));
        if (statusSink != nullptr) {
          statusSink->LogLine(Format(
              "Verify : Address 0x%x written %02x%02x%02x, read %02x%02x%02x  "
              "\r\n",
              static_cast<unsigned>(verifyAddress), sent[3 * n + 2],
              sent[3 * n + 1], sent[3 * n], read[3 * n], read[3 * n + 1],
              read[3 * n + 2]));
        }
        return VerifyResult::Mismatch;
      }
      ++rowsVerified;
    }
    PostProgress(static_cast<int>((r + 1) * 100 / readStarts.size()),
                 "Verifying...");
  }
  PostStatus(Format("[Message] : Verify Success (%d rows) !!\r\n", rowsVerified));
  return VerifyResult::Passed;
}

bool CProgramerPIC::ProgramTarget() {
  // The rows are counted before the run is announced: a stop asked for as
  // soon as it is can already say how long they take.
  int rowsLeft = 0;
  for (const auto& row : memory) rowsLeft += row && RowGoesOut(*row) ? 1 : 0;
  ReportRowsLeft(rowsLeft);
  PostStatus("[Message] : Start Firmware upgrade...\r\n");
  progress = 0;
  verifyResult = verifyAfterWriting ? VerifyResult::NotReached
                                    : VerifyResult::NotRequested;
  verifyAddress = -1;
  for (size_t i = 0; i < memory.size(); ++i) {
    if (StopRequested()) {
      ReportStop();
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
        ReportStop();
        return false;
      }
      PostStatus(Format("[Error] : Address 0x%x Flash Programing Fail!!\r\n",
                        static_cast<unsigned>(row->baseAddress)));
      return false;
    }
    if (RowGoesOut(*row)) {
      ++rowsWritten;
      ReportRowsLeft(--rowsLeft);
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
  if (verifyAfterWriting) {
    // The rows were acknowledged, but an acknowledgement proves little: a
    // stale one (sent twice, late) can pass for the next row's. What the
    // target holds decides; without the restart byte the target stays in
    // its bootloader for another download.
    const uint32_t start = clock.NowMs();
    verifyResult = VerifyWritten();
    verifyMs = clock.NowMs() - start;
    if (verifyResult != VerifyResult::Passed) return false;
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
