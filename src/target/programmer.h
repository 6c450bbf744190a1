// The two abstract classes every target family implements: CProgramer, the
// conversation with one target's bootloader and the owner of its image, and
// CMemory, one row of that image. The pure virtual operations are what a
// family must provide; ReadVersionAddresses only a family whose bootloader
// reports version addresses (TargetFamily::versioned). A family is wired in
// through the registry, target/families.
//
// Results follow the system's convention: 1 / true for success, 0 / false for
// failure, except WriteRow / WriteRowTraced, which return 0 for success and 1
// for failure. Nothing here throws for protocol or file failures.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output/clock.h"
#include "output/sink.h"
#include "output/stop.h"
#include "serial/channel.h"

// Posted once by whichever step sees the operator's stop request.
inline constexpr const char kOperatorStopLine[] =
    "[Error] : Download stopped by the operator! \r\n";
// The same for a run that only asks the target what it is: it downloads
// nothing, so it does not say so.
inline constexpr const char kIdentifyStopLine[] =
    "[Error] : Identify stopped by the operator! \r\n";

struct VersionInfo {
  uint16_t productCode = 0;
  uint16_t appVersion = 0;   // thousandths: 2500 is version 2.5
  uint16_t bootVersion = 0;  // thousandths
  std::string productCodeText;
  std::string appVersionText;
  std::string bootVersionText;
};

struct VersionAddresses {
  uint32_t productCodeAddress = 0;
  uint32_t appVersionAddress = 0;
  uint32_t auxAddress = 0;
};

// What the read-back after writing found (see CProgramer::verifyAfterWriting).
enum class VerifyResult {
  NotRequested,  // the operator did not ask for it
  NotReached,    // asked for, but programming ended before it
  Passed,        // every written program row reads back as sent
  Mismatch,      // a unit differs: verifyAddress names the first
  ReadFailed,    // a read got no complete reply: verifyAddress names it
  Stopped,       // the operator's stop request ended it
  Unsupported,   // the family's bootloader cannot read its memory back
};

// Row kinds.
enum : int { kRowProgram = 0, kRowEeprom = 1, kRowConfig = 2 };

// HEX text handed over piece by piece, so a reader can take a file without
// holding all of it. Every piece but the last ends just after a line end
// (CR LF, CR or LF; a CR at a piece's end is never the first half of a
// CR LF), so no line spans two pieces and the lines are those of the whole
// text.
class HexTextSource {
 public:
  virtual ~HexTextSource() = default;
  // The next piece in `text` / `length`, valid until the next call; false
  // at the end of the text.
  virtual bool Next(const char** text, size_t* length) = 0;
};

// The whole text as one piece.
class WholeText final : public HexTextSource {
 public:
  WholeText(const char* text, size_t length) : text_(text), length_(length) {}
  bool Next(const char** text, size_t* length) override {
    if (done_ || text_ == nullptr || length_ == 0) return false;
    done_ = true;
    *text = text_;
    *length = length_;
    return true;
  }

 private:
  const char* text_;
  size_t length_;
  bool done_ = false;
};

class CMemory {
 public:
  CMemory(int family, int rowKind, int rowIndex, int rowLength,
          int baseAddress, int blockSize, int unitCount, Clock& clock)
      : family(family),
        rowKind(rowKind),
        rowIndex(rowIndex),
        rowLength(rowLength),
        baseAddress(baseAddress),
        blockSize(blockSize),
        unitCount(unitCount),
        clock(clock) {}
  virtual ~CMemory() = default;
  CMemory(const CMemory&) = delete;
  CMemory& operator=(const CMemory&) = delete;

  // Every family's row provides all five. The job packs and writes rows
  // (PackRow, WriteRow); the rest serve the family's own reader and
  // programming run.
  //
  // Stores one unit parsed from HEX text when the row covers `address`;
  // 1 stored, 0 not this row (nothing changed).
  virtual int StoreWord(int address, const char* hex) = 0;
  // Builds the block from the stored units; nothing while `empty`.
  virtual void PackRow() = 0;
  // Sends the row with acknowledgement and retries: 0 written (or nothing
  // to write), 1 failed. (target/row_exchange.h holds the exchange both
  // bootloaders share.)
  virtual int WriteRow(CCommChannel* channel) = 0;
  // The same exchange with a trace written to `trace` (an open text file).
  virtual int WriteRowTraced(CCommChannel* channel, std::FILE* trace) = 0;
  // 1 with the unit in `value` when the row covers `address` and is not
  // empty, else 0.
  virtual int GetWord(int address, int* value) = 0;

  // A row's storage is made when it is first written to, so an image costs
  // memory only for the rows its file fills: most rows of a table never
  // receive a byte. Until then a row reads as erased.

  // Unit `i` (0 <= i < unitCount) as stored: 0xFFFF until stored.
  uint16_t Unit(int i) const { return units_ ? units_[i] : 0xFFFF; }
  // The row's units for storing; made erased (0xFFFF) on first use.
  uint16_t* Units() {
    if (!units_) {
      units_.reset(new uint16_t[static_cast<size_t>(unitCount)]);
      std::fill_n(units_.get(), unitCount, uint16_t{0xFFFF});
    }
    return units_.get();
  }
  // The blockSize bytes sent for this row, as PackRow built them; made
  // erased (0xFF) on first use, so no row ever sends undefined bytes.
  uint8_t* Block() {
    if (!block_) {
      block_.reset(new uint8_t[static_cast<size_t>(blockSize)]);
      std::fill_n(block_.get(), blockSize, uint8_t{0xFF});
    }
    return block_.get();
  }

  int family;
  int rowKind;
  int empty = 1;
  int rowIndex;
  int rowLength;
  int baseAddress;
  int blockSize;
  int unitCount;  // units the row covers
  // Set by the programmer before the row is written: the stop request that
  // ends its acknowledgement wait, and the line's rate (0 unknown).
  const StopGate* stopGate = nullptr;
  int baudRate = 0;

 protected:
  Clock& clock;

 private:
  std::unique_ptr<uint16_t[]> units_;
  std::unique_ptr<uint8_t[]> block_;
};

class CProgramer {
 public:
  // A null channel shows "NULL pointer provided for communication channel!"
  // through `prompt`; construction goes on.
  CProgramer(CCommChannel* channel, Clock& clock, OperatorPrompt& prompt,
             int rowCount);
  virtual ~CProgramer() = default;
  CProgramer(const CProgramer&) = delete;
  CProgramer& operator=(const CProgramer&) = delete;

  // What every family provides; the job and the front ends call these.
  //
  // Makes the row table for the chip's family code (the device table's).
  virtual void CreateMemory(int family) = 0;
  // Parses HEX text into the rows; the same result, lines and rows
  // whichever way the text is cut into pieces. 1 parsed, 0 failed.
  virtual int ReadHexText(HexTextSource& text) = 0;
  // The product code, application version and version flag a firmware
  // text carries at the addresses given; false when it carries none (a
  // family whose files carry none always answers false).
  virtual bool ReadTextInfo(HexTextSource& text, int productCodeAddress,
                            uint16_t* productCode, int appVersionAddress,
                            uint16_t* appVersion, int* versionFlag) = 0;
  // Reads from the target what programming must keep, and packs the rows.
  virtual int ReadTargetData() = 0;
  // Writes every row that received data and restarts the target.
  virtual bool ProgramTarget() = 0;
  // The bootloader's version request. 1 answered, 0 not.
  virtual int ReadTargetVersion(VersionInfo* info, int* versionFlag) = 0;

  // What a family provides when its bootloader reports it
  // (TargetFamily::versioned); the job asks only such families.
  //
  // The addresses of the product code and the application version in the
  // family's firmware files; 0: not reported (the default), the addresses
  // stay as they were.
  virtual int ReadVersionAddresses(VersionAddresses* /*addresses*/) {
    return 0;
  }

  // The same over a whole text in memory, as one piece.
  int ReadHexBuffer(const char* text, int length);
  bool ReadBufferInfo(const char* text, int length, int productCodeAddress,
                      uint16_t* productCode, int appVersionAddress,
                      uint16_t* appVersion, int* versionFlag);

  // Reports to statusSink; silent when there is none.
  void PostStatus(const std::string& text);
  // Posts the operator's stop line and remembers it in stopReported, so
  // that the job, which ends every stopped run with that line, posts it
  // only when no step has.
  void ReportStop();
  void PostProgress(int percent, const std::string& label);
  // True when the job must stop now (see stopGate).
  bool StopRequested() const {
    return stopGate != nullptr && stopGate->Stopping();
  }
  // Sleeps `ms` on the clock in short slices; false as soon as the job must
  // stop (the rest of the pause is skipped).
  bool Pause(uint32_t ms);
  // A reply window widened by the reply's own time on the wire at the
  // line's rate where that time matters (below 19200 baud), and by the
  // channel's own allowance (ReplyAllowanceMs, a network port's).
  uint32_t ReplyWindowMs(uint32_t windowMs, int replyBytes) const;

  CCommChannel* channel;
  StatusSink* statusSink = nullptr;  // may be absent; not owned
  int progress = 0;
  int highestAddress = 0;
  bool stopReported = false;  // ReportStop() has posted the stop line
  const char* stopLine = kOperatorStopLine;  // what ReportStop() posts
  std::vector<std::unique_ptr<CMemory>> memory;  // the image's rows
  // The file a family's own file reader (ReadHexFile, not part of this
  // interface: the job reads text through ReadHexText) takes.
  std::string hexFileName;
  // Set by the download job: the front end's stop request. Every wait that
  // reads from the line and programming at row boundaries consult it. Null
  // when nothing can ask for a stop.
  const StopGate* stopGate = nullptr;
  // The line's rate in bit/s, for the reply windows; 0 when unknown (the
  // windows then stay as they are).
  int baudRate = 0;
  // Rows whose write request ProgramTarget has sent (whether or not the
  // target accepted them): the target's memory is no longer what it was.
  int rowsSent = 0;
  // When set, ProgramTarget writes every row through WriteRowTraced into
  // this open text file. Not owned.
  std::FILE* rowTrace = nullptr;
  // Rows ProgramTarget has had acknowledged.
  int rowsWritten = 0;
  // When set, ProgramTarget tells it the rows it still has to send: before
  // the first and after each row written.
  std::function<void(int rowsLeft)> rowsLeftReport;
  void ReportRowsLeft(int rowsLeft) {
    if (rowsLeftReport) rowsLeftReport(rowsLeft);
  }
  // Set by the job when the operator asked for it: after the last row is
  // acknowledged and before the restart byte, ProgramTarget reads the
  // written program memory back and compares it with the blocks sent. A
  // difference fails programming (no restart byte). Families whose
  // bootloader cannot read back ignore it and say so in verifyResult.
  bool verifyAfterWriting = false;
  VerifyResult verifyResult = VerifyResult::NotRequested;
  int verifyAddress = -1;  // unit address of the mismatch or failed read
  int rowsVerified = 0;    // program rows read back and found as sent
  uint32_t verifyMs = 0;   // time the read-back took
  Clock& clock;
  OperatorPrompt& prompt;
};
