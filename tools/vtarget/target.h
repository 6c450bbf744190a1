// The virtual target: a stand-in for the equipment's bootloader, for
// rehearsing a download without hardware and for the end-to-end tests.
//
// `Target` is a time-driven state machine without threads: the caller tells
// it when the host opens or closes the line, hands it the host's bytes and
// collects the bytes the target has put on the line by a given time. Two
// front ends drive it: `InProcessChannel` (a CCommChannel for tests, on any
// Clock, e.g. a FakeClock so a whole download costs no real time) and the
// pty program quorvel-vtarget (pty_server.h).
//
// Behaviour in short (tools/vtarget/README.md has the details):
//  - starts with the application running; a complete preamble frame received
//    at 19200 or 9600 baud resets it; `resetDelayMs` after the last preamble
//    the bootloader sends 0x0A once and waits for the host's 0x0A;
//  - then it serves 0x09, 0x10, 0x11, 0x02, the row writes 0x03 / 0x05 /
//    0x07 (+ the 0xFF configuration registers), acknowledging with 0x01;
//  - 0x08 restarts the application; the next preamble resets it again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "options.h"
#include "target/device_table.h"

namespace vtarget {

struct Stats {
  int programRows = 0;   // acknowledged 0x03 writes
  int eepromRows = 0;    // acknowledged 0x05 writes
  int configWrites = 0;  // acknowledged configuration registers / fuse rows
  int nacks = 0;         // 0x00 answers given
  int droppedAcks = 0;   // acknowledgements withheld (fault)
  int resets = 0;        // preamble frames that reset the target
  int announcements = 0; // 0x0A start requests sent
  int restarts = 0;      // 0x08 received
  uint64_t bytesIn = 0;   // bytes received from the host
  uint64_t bytesOut = 0;  // bytes delivered to the host
};

enum class State {
  Application,    // running its application; only a preamble matters
  Resetting,      // reset, bootloader will announce after the delay
  WaitingStart,   // sent 0x0A, waits for the host's 0x0A
  Bootloader,     // serving commands
  HungUp,         // silent for good (fault)
};

class Target {
 public:
  explicit Target(const Options& options);

  // The host opened the line at `baud` / changed its rate / closed it.
  // Bytes the target sends while the host is closed are lost, and closing
  // discards whatever the host had not collected yet.
  void HostOpened(int baud, uint32_t nowMs);
  void HostBaud(int baud, uint32_t nowMs);
  void HostClosed(uint32_t nowMs);
  bool HostIsOpen() const;
  int HostBaudRate() const;

  // Bytes the host wrote at nowMs.
  void HostBytes(const uint8_t* data, size_t count, uint32_t nowMs);
  // Appends the bytes that have fully crossed the line by nowMs.
  void Collect(uint32_t nowMs, std::vector<uint8_t>& out);
  // When something next happens (a byte completes, the announcement is
  // due, a buffered host byte is taken); nullopt when nothing is pending.
  std::optional<uint32_t> NextEventMs() const;
  // When the host's bytes sent so far have all crossed the line (now, or
  // later with baud emulation).
  uint32_t InputIdleMs() const;

  State CurrentState() const;
  bool HungUp() const;

  // Memory. Program memory by unit address (instructions at even units),
  // as the bytes d0 d1 d2 the host writes; erased 0xFF.
  std::array<uint8_t, 3> ProgramInstruction(uint32_t unitAddress) const;
  // Data EEPROM word at unit address 0x7FF000 + 2n: d0 | d1 << 8.
  uint16_t EepromWord(uint32_t unitAddress) const;
  // PIC configuration register k (0..7): b0 | b1 << 8; 0xFFFF erased.
  uint16_t ConfigRegister(int k) const;
  // S3F8 memory by the host's byte address: flash 0..0xFFFF, EEPROM
  // 0x10000..0x13FFF; 0xFF outside.
  uint8_t SamByte(uint32_t address) const;
  // S3F8 fuse row k (0..3) as last written.
  std::array<uint8_t, 4> FuseBytes(int k) const;
  bool IsSam() const { return sam_; }

  // The identity the target reports now.
  uint16_t ProductCode() const;
  uint16_t AppVersion() const;
  uint16_t BootVersion() const;
  int VersionFlag() const;
  const DeviceEntry& Device() const { return options_.device; }

  Stats GetStats() const;
  // The exit summary: rows per kind, NACKs, restarts, identity.
  std::string Summary() const;

  // Writes the memory as Intel HEX (dump.cpp; README.md has the layout);
  // false with a reason when the file cannot be written.
  bool WriteDump(const std::string& path, std::string& error) const;
  // Every byte each way with its time goes to `trace` (not owned; null
  // stops tracing).
  void SetTrace(std::FILE* trace);

 private:
  struct Out {
    uint64_t doneNs;
    uint8_t byte;
  };
  struct In {
    uint64_t arriveNs;
    uint8_t byte;
    bool slowRate;  // arrived at 19200 or 9600
  };

  uint64_t ToNs(uint32_t nowMs);
  uint64_t ByteNs() const;
  void Advance(uint64_t nowNs);
  void TakeByte(const In& in, uint64_t atNs);
  void Command(uint8_t byte, uint64_t atNs);
  void Execute(uint64_t atNs);
  uint64_t AnswerNs(uint64_t atNs) const;
  void Emit(uint64_t atNs, const std::vector<uint8_t>& bytes);
  void Reply(uint8_t request, uint64_t atNs, const std::vector<uint8_t>& bytes);
  void Acknowledge(uint64_t atNs, bool accept, int rowKind);
  bool ShouldRefuse();
  void Reset(uint64_t atNs);
  void Restart();
  double TraceMs(uint64_t atNs) const;
  void TraceBytes(const char* dir, uint64_t atNs, const uint8_t* data,
                  size_t count);

  std::vector<uint8_t> IdReply() const;
  std::vector<uint8_t> VersionReply() const;
  std::vector<uint8_t> AddressReply() const;
  std::vector<uint8_t> ReadReply(uint32_t unitAddress) const;
  bool WriteProgramRow(uint32_t unitAddress, const uint8_t* block,
                       size_t instructions);
  bool WritePicEeprom(uint32_t unitAddress, const uint8_t* block);
  bool WriteSam(uint32_t base, const uint8_t* block, size_t size,
                size_t limit, std::vector<uint8_t>& memory);
  std::array<uint8_t, 3> Instruction(uint32_t unitAddress) const;

  mutable std::mutex mutex_;
  Options options_;
  bool sam_ = false;  // plays the S3F8 bootloader (from the device row)
  int rowLength_ = 512;  // PIC instructions per program row

  // Identity.
  uint16_t productCode_, appVersion_, bootVersion_;
  int versionFlag_;

  // Memories. PIC: 3 bytes an instruction, EEPROM 2 bytes a word, eight
  // configuration registers. S3F8: flash, EEPROM, four fuse rows.
  std::vector<uint8_t> program_;
  std::vector<uint8_t> eeprom_;
  std::array<uint16_t, 8> config_{};
  std::array<std::array<uint8_t, 4>, 4> fuses_{};

  // Time: nanoseconds on a 64-bit line extended from the caller's 32-bit
  // millisecond clock.
  bool timeStarted_ = false;
  uint32_t lastMs_ = 0;
  uint64_t extMs_ = 0;
  uint64_t nowNs_ = 0;
  uint64_t startNs_ = 0;

  // Line.
  bool hostOpen_ = false;
  int hostBaud_ = 0;
  std::deque<In> input_;
  uint64_t inFreeNs_ = 0;   // host-to-target line busy until
  std::deque<Out> output_;
  uint64_t outFreeNs_ = 0;  // target-to-host line busy until
  uint64_t busyUntilNs_ = 0;  // flash write in progress

  // Protocol.
  State state_ = State::Application;
  uint64_t announceNs_ = 0;
  bool noisePending_ = false;
  uint64_t noiseNs_ = 0;
  size_t preambleMatched_ = 0;
  std::vector<uint8_t> frame_;  // command being received
  size_t frameNeed_ = 0;        // bytes still needed for frame_
  int configIndex_ = 0;         // next PIC config register / S3F8 fuse row
  bool programWritten_ = false; // program rows written this session
  int ackedRows_ = 0;
  int nacksOnRow_ = 0;
  bool refuseNextRow_ = false;  // stale-acknowledgement fault
  int straysSent_ = 0;          // stray-byte fault

  Stats stats_;
  std::mt19937 rng_;
  std::FILE* trace_ = nullptr;
};

}  // namespace vtarget
