// The virtual target's state machine: line timing, preamble detection,
// the bootloader's commands, memory and the restart rule.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "target.h"

namespace vtarget {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// The frame the host sends at 19200 and 9600 baud to make the running
// equipment reset into its bootloader. 0x0C occurs only at its start, so a
// mismatch restarts the match at this byte.
constexpr uint8_t kPreamble[20] = {0x0C, 0x30, 0x30, 0x30, 0x45, 0x38, 0x42,
                                   0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
                                   0x30, 0x30, 0x32, 0x43, 0x46, 0x0D};

constexpr uint8_t kAck = 0x01;
constexpr uint8_t kNack = 0x00;
constexpr uint8_t kStart = 0x0A;

// PIC memory, in unit addresses.
constexpr uint32_t kPicEepromBase = 0x7FF000;
constexpr uint32_t kPicEepromUnits = 0x1000;
constexpr size_t kPicReadInstructions = 512;  // 1536 bytes a 0x02 reply

// S3F8 memory, in bytes.
constexpr size_t kSamFlashSize = 0x10000;
constexpr size_t kSamEepromSize = 0x4000;
constexpr size_t kSamRow = 128;

uint32_t Le24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16;
}

void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint64_t kNsPerMs = 1'000'000;

uint32_t NsToMs(uint64_t ns) {
  return static_cast<uint32_t>((ns + kNsPerMs - 1) / kNsPerMs);
}

}  // namespace

Target::Target(const Options& options)
    : options_(options),
      productCode_(options.productCode),
      appVersion_(options.appVersion),
      bootVersion_(options.bootVersion),
      versionFlag_(options.versionFlag),
      rng_(options.faults.seed) {
  // The device table's row says which bootloader the chip runs; a chip
  // with no protocol of its own (the ATmega128) is played as a PIC.
  sam_ = options_.device.kind == FamilyKind::S3f8;
  config_.fill(0xFFFF);
  for (auto& f : fuses_) f.fill(0xFF);
  if (sam_) {
    program_.assign(kSamFlashSize, 0xFF);
    eeprom_.assign(kSamEepromSize, 0xFF);
  } else {
    // The host's row table: 1536 rows of 32 instructions for the dsPIC30F
    // family, of 512 for the others.
    rowLength_ = options_.device.family == kFamilyDsPic30F ? 32 : 512;
    program_.assign(static_cast<size_t>(1536) * rowLength_ * 3, 0xFF);
    eeprom_.assign(kPicEepromUnits, 0xFF);  // 2 bytes a word, 2 units a word
    // Reset vector at address 0: GOTO 0x000200 (0x040200, 0x000000), the
    // start of the resident bootloader.
    const uint8_t vector[6] = {0x00, 0x02, 0x04, 0x00, 0x00, 0x00};
    if (!options_.faults.erasedResetVector)
      std::memcpy(program_.data(), vector, sizeof vector);
  }
}

// ---------------------------------------------------------------- time ---

uint64_t Target::ToNs(uint32_t nowMs) {
  if (!timeStarted_) {
    timeStarted_ = true;
    lastMs_ = nowMs;
    extMs_ = nowMs;
    startNs_ = extMs_ * kNsPerMs;
  } else {
    const int32_t delta = static_cast<int32_t>(nowMs - lastMs_);
    if (delta > 0) {  // a clock that goes back is taken as standing still
      extMs_ += static_cast<uint64_t>(delta);
      lastMs_ = nowMs;
    }
  }
  nowNs_ = std::max(nowNs_, extMs_ * kNsPerMs);
  return nowNs_;
}

uint64_t Target::ByteNs() const {
  if (!options_.baudEmulation || hostBaud_ <= 0) return 0;
  // 10 bits a byte: start, 8 data, stop.
  return (10'000'000'000ull + static_cast<uint64_t>(hostBaud_) / 2) /
         static_cast<uint64_t>(hostBaud_);
}

// Runs every event due by nowNs in time order: timed events of the target
// first, then the host's bytes as they arrive (after any flash write).
void Target::Advance(uint64_t nowNs) {
  for (;;) {
    const uint64_t tIn = input_.empty()
                             ? kNever
                             : std::max(input_.front().arriveNs, busyUntilNs_);
    const uint64_t tNoise = noisePending_ ? noiseNs_ : kNever;
    const uint64_t tAnnounce =
        state_ == State::Resetting && !options_.noReset ? announceNs_ : kNever;
    const uint64_t t = std::min({tIn, tNoise, tAnnounce});
    if (t == kNever || t > nowNs) break;
    if (t == tNoise) {
      noisePending_ = false;
      std::vector<uint8_t> noise;
      for (int i = 0; i < options_.faults.noiseBeforeAnnounce; ++i) {
        uint8_t b = static_cast<uint8_t>(rng_() % 255);
        if (b >= kStart) ++b;  // anything but 0x0A
        noise.push_back(b);
      }
      Emit(t, noise);
    } else if (t == tAnnounce) {
      state_ = State::WaitingStart;
      ++stats_.announcements;
      if (trace_ != nullptr)
        std::fprintf(trace_, "%12.3f # bootloader started, announcing\n",
                     TraceMs(t));
      Emit(t, {kStart});
    } else {
      const In in = input_.front();
      input_.pop_front();
      TakeByte(in, t);
    }
  }
}

// ---------------------------------------------------------------- line ---

void Target::HostOpened(int baud, uint32_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t t = ToNs(nowMs);
  Advance(t);
  hostOpen_ = true;
  hostBaud_ = baud;
  outFreeNs_ = std::max(outFreeNs_, t);
  inFreeNs_ = std::max(inFreeNs_, t);
}

void Target::HostBaud(int baud, uint32_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  Advance(ToNs(nowMs));
  hostBaud_ = baud;
}

void Target::HostClosed(uint32_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t t = ToNs(nowMs);
  Advance(t);
  hostOpen_ = false;
  // What the host had not read yet goes with its port.
  output_.clear();
  outFreeNs_ = t;
}

bool Target::HostIsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hostOpen_;
}

int Target::HostBaudRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hostBaud_;
}

void Target::HostBytes(const uint8_t* data, size_t count, uint32_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t t = ToNs(nowMs);
  Advance(t);
  TraceBytes("host->target", t, data, count);
  const bool slow = hostBaud_ == 19200 || hostBaud_ == 9600;
  const uint64_t byteNs = ByteNs();
  for (size_t i = 0; i < count; ++i) {
    uint64_t arrive = t;
    if (byteNs != 0) {
      arrive = std::max(t, inFreeNs_) + byteNs;
      inFreeNs_ = arrive;
    }
    input_.push_back({arrive, data[i], slow});
    if (options_.echo && hostOpen_) {
      // One wire: the host hears its own byte as it crosses the line.
      const uint64_t done =
          output_.empty() ? arrive : std::max(arrive, output_.back().doneNs);
      output_.push_back({done, data[i]});
      outFreeNs_ = std::max(outFreeNs_, done);
    }
  }
  Advance(t);  // bytes that have arrived by now take effect at once
}

void Target::Collect(uint32_t nowMs, std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t t = ToNs(nowMs);
  Advance(t);
  const size_t first = out.size();
  uint64_t lastDone = 0;
  while (!output_.empty() && output_.front().doneNs <= t) {
    out.push_back(output_.front().byte);
    lastDone = output_.front().doneNs;
    output_.pop_front();
  }
  const size_t n = out.size() - first;
  stats_.bytesOut += n;
  if (n != 0) TraceBytes("target->host", lastDone, out.data() + first, n);
}

std::optional<uint32_t> Target::NextEventMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t t = kNever;
  if (!output_.empty()) t = std::min(t, output_.front().doneNs);
  if (!input_.empty())
    t = std::min(t, std::max(input_.front().arriveNs, busyUntilNs_));
  if (noisePending_) t = std::min(t, noiseNs_);
  if (state_ == State::Resetting && !options_.noReset)
    t = std::min(t, announceNs_);
  if (t == kNever) return std::nullopt;
  return NsToMs(t);
}

uint32_t Target::InputIdleMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return NsToMs(std::max(inFreeNs_, nowNs_));
}

State Target::CurrentState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool Target::HungUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::HungUp;
}

uint64_t Target::AnswerNs(uint64_t atNs) const {
  return options_.echo
             ? atNs + static_cast<uint64_t>(options_.echoTurnaroundMs) * kNsPerMs
             : atNs;
}

void Target::Emit(uint64_t atNs, const std::vector<uint8_t>& bytes) {
  if (!hostOpen_) return;  // nobody listens: the bytes are lost
  const uint64_t byteNs = ByteNs();
  for (uint8_t b : bytes) {
    const uint64_t done = std::max(atNs, outFreeNs_) + byteNs;
    outFreeNs_ = done;
    output_.push_back({done, b});
  }
}

void Target::Reply(uint8_t request, uint64_t requestNs,
                   const std::vector<uint8_t>& bytes) {
  const Faults& f = options_.faults;
  uint64_t atNs = AnswerNs(requestNs);
  if (f.strayRequest != 0 && request == f.strayRequest &&
      straysSent_ < f.strayTimes) {
    ++straysSent_;
    Emit(atNs, {kStrayByte});
  }
  uint32_t gapMs = f.splitReplyMs;
  if (f.lateReplyMs != 0 && request == f.lateRequest) {
    atNs += static_cast<uint64_t>(f.lateReplyMs) * kNsPerMs;
    gapMs = f.lateReplyMs;
  }
  if (gapMs == 0 || bytes.size() < 2) {
    Emit(atNs, bytes);
    return;
  }
  // 2..4 pieces at random cut points, gapMs apart.
  const size_t pieces = std::min(bytes.size(), static_cast<size_t>(2 + rng_() % 3));
  std::vector<size_t> cuts;
  while (cuts.size() < pieces - 1) {
    const size_t c = 1 + rng_() % (bytes.size() - 1);
    if (std::find(cuts.begin(), cuts.end(), c) == cuts.end()) cuts.push_back(c);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(bytes.size());
  size_t from = 0;
  uint64_t at = atNs;
  for (size_t c : cuts) {
    Emit(at, std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                                  bytes.begin() + static_cast<long>(c)));
    from = c;
    at = std::max(at, outFreeNs_) + static_cast<uint64_t>(gapMs) * kNsPerMs;
  }
}

// ------------------------------------------------------------ protocol ---

void Target::TakeByte(const In& in, uint64_t atNs) {
  ++stats_.bytesIn;
  if (state_ == State::HungUp) return;

  // The running application (and the bootloader's UART) sees the preamble
  // only when it comes at one of the two slow rates.
  if (in.slowRate) {
    if (in.byte == kPreamble[preambleMatched_]) {
      if (++preambleMatched_ == sizeof kPreamble) {
        preambleMatched_ = 0;
        Reset(atNs);
        return;
      }
    } else {
      preambleMatched_ = in.byte == kPreamble[0] ? 1 : 0;
    }
  } else {
    preambleMatched_ = 0;
  }

  switch (state_) {
    case State::Application:
    case State::Resetting:
    case State::HungUp:
      break;
    case State::WaitingStart:
      // Anything but the start confirmation is ignored.
      if (in.byte == kStart) state_ = State::Bootloader;
      break;
    case State::Bootloader:
      Command(in.byte, atNs);
      break;
  }
}

void Target::Reset(uint64_t atNs) {
  ++stats_.resets;
  if (trace_ != nullptr)
    std::fprintf(trace_, "%12.3f # preamble received: reset%s\n",
                 TraceMs(atNs),
                 options_.noReset ? " ignored (--no-reset)" : "");
  frame_.clear();
  frameNeed_ = 0;
  configIndex_ = 0;
  programWritten_ = false;
  noisePending_ = false;
  if (options_.noReset) {
    state_ = State::Application;
    return;
  }
  state_ = State::Resetting;
  const uint64_t delayNs = static_cast<uint64_t>(options_.resetDelayMs) * kNsPerMs;
  announceNs_ = atNs + delayNs;
  if (options_.faults.noiseBeforeAnnounce > 0) {
    noisePending_ = true;
    noiseNs_ = atNs + delayNs / 2;
  }
}

void Target::Command(uint8_t byte, uint64_t atNs) {
  if (frameNeed_ > 0) {
    frame_.push_back(byte);
    if (--frameNeed_ == 0) {
      Execute(atNs);
      frame_.clear();
    }
    return;
  }
  size_t need = 0;
  switch (byte) {
    case 0x09:
      Reply(byte, atNs, IdReply());
      return;
    case 0x10:
      if (!options_.faults.noVersionReply) Reply(byte, atNs, VersionReply());
      return;
    case 0x11:
      if (!sam_ && options_.answerAddresses) Reply(byte, atNs, AddressReply());
      return;
    case 0x08:
      Restart();
      return;
    case 0x02:
      if (!sam_) need = 3;
      break;
    case 0x03:
      need = sam_ ? 2 + kSamRow : 3 + 3 * static_cast<size_t>(rowLength_);
      break;
    case 0x05:
      need = sam_ ? 2 + kSamRow : 3 + 32;
      break;
    case 0x07:
      need = sam_ ? 4 : 3;
      break;
    case 0xFF:
      // Configuration registers 1..7 follow register 0 without a command
      // byte of their own.
      if (!sam_) need = 2;
      break;
    default:
      break;  // not a command: ignored, as the bootloader does
  }
  if (need == 0) return;
  frame_.assign(1, byte);
  frameNeed_ = need;
}

void Target::Execute(uint64_t atNs) {
  const uint8_t cmd = frame_[0];
  const uint8_t* body = frame_.data() + 1;
  if (cmd == 0x02) {
    Reply(cmd, atNs, ReadReply(Le24(body)));
    return;
  }

  // A row write. The hang-up fault strikes at the first row write after
  // the configured number of acknowledged rows.
  if (options_.faults.hangUpAfterRows >= 0 &&
      ackedRows_ >= options_.faults.hangUpAfterRows) {
    state_ = State::HungUp;
    output_.clear();
    if (trace_ != nullptr)
      std::fprintf(trace_, "%12.3f # hung up\n",
                   TraceMs(atNs));
    return;
  }

  uint64_t ackNs = atNs;
  if (options_.baudEmulation) {
    ackNs += static_cast<uint64_t>(options_.flashWriteMs) * kNsPerMs;
    busyUntilNs_ = ackNs;
  }
  ackNs = AnswerNs(ackNs);

  int* counter = nullptr;
  bool configWrite = false;
  bool written = false;
  // The corruption fault changes the block before it is stored: a copy of
  // the frame, so the trace keeps what the host sent.
  std::vector<uint8_t> corrupted;
  if (options_.faults.corruptRow > 0 && ackedRows_ + 1 == options_.faults.corruptRow &&
      frame_.size() > 1) {
    corrupted = frame_;
    size_t at;  // index into the frame
    if (!sam_ && cmd == 0x03) {
      at = 1 + 3 + 3 * (static_cast<size_t>(rowLength_) / 2);  // d0, middle
    } else {
      const size_t header = sam_ ? (cmd == 0x07 ? 0 : 2) : (cmd == 0x05 ? 3 : 1);
      at = 1 + header + (corrupted.size() - 1 - header) / 2;
    }
    corrupted[at] ^= 0xFF;
    body = corrupted.data() + 1;
  }
  if (ShouldRefuse()) {
    written = false;
  } else if (sam_) {
    const uint32_t address = body[0] | static_cast<uint32_t>(body[1]) << 8;
    switch (cmd) {
      case 0x03:
        written = WriteSam(address, body + 2, kSamRow, kSamFlashSize, program_);
        counter = &stats_.programRows;
        break;
      case 0x05:
        written = WriteSam(address, body + 2, kSamRow, kSamEepromSize, eeprom_);
        counter = &stats_.eepromRows;
        break;
      case 0x07:
        // Fuse rows come in order 0..3 without an address.
        configWrite = true;
        if (configIndex_ < 4) {
          std::memcpy(fuses_[static_cast<size_t>(configIndex_)].data(), body, 4);
          written = true;
        }
        counter = &stats_.configWrites;
        break;
      default:
        break;
    }
  } else {
    switch (cmd) {
      case 0x03:
        written = WriteProgramRow(Le24(body), body + 3,
                                  static_cast<size_t>(rowLength_));
        counter = &stats_.programRows;
        break;
      case 0x05:
        written = WritePicEeprom(Le24(body), body + 3);
        counter = &stats_.eepromRows;
        break;
      case 0x07:
      case 0xFF: {
        // 0x07 0xFF b0 b1 is register 0; each following 0xFF b0 b1 is the
        // next register. Only acknowledged registers advance the index, so
        // a retried register is stored in the same place.
        configWrite = true;
        const uint8_t* regBytes = cmd == 0x07 ? body + 1 : body;
        if (cmd == 0x07) configIndex_ = 0;
        if (configIndex_ < 8) {
          config_[static_cast<size_t>(configIndex_)] =
              static_cast<uint16_t>(regBytes[0] | regBytes[1] << 8);
          written = true;
        }
        counter = &stats_.configWrites;
        break;
      }
      default:
        break;
    }
  }

  if (!written) {
    ++stats_.nacks;
    Emit(ackNs, {kNack});
    return;
  }
  if (options_.faults.dropAck > 0.0 &&
      std::uniform_real_distribution<double>(0.0, 1.0)(rng_) <
          options_.faults.dropAck) {
    ++stats_.droppedAcks;
    return;  // written, but the host never hears of it
  }
  std::vector<uint8_t> answer;
  if (options_.faults.garbageBeforeAck > 0.0 &&
      std::uniform_real_distribution<double>(0.0, 1.0)(rng_) <
          options_.faults.garbageBeforeAck) {
    const int n = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < n; ++i)
      answer.push_back(static_cast<uint8_t>(2 + rng_() % 254));  // 0x02..0xFF
  }
  answer.push_back(kAck);
  Emit(ackNs, answer);
  ++ackedRows_;
  if (options_.faults.staleAckRow > 0 && ackedRows_ == options_.faults.staleAckRow) {
    // The same acknowledgement once more, late: the host may take it for
    // the next row's, which this target then refuses.
    Emit(ackNs + static_cast<uint64_t>(kStaleAckMs) * kNsPerMs, {kAck});
    refuseNextRow_ = true;
  }
  nacksOnRow_ = 0;
  if (configWrite) ++configIndex_;
  if (counter != nullptr) ++*counter;
}

bool Target::ShouldRefuse() {
  const Faults& f = options_.faults;
  if (refuseNextRow_) {
    refuseNextRow_ = false;
    return true;
  }
  if (f.nackRow > 0 && ackedRows_ + 1 == f.nackRow && nacksOnRow_ < f.nackTimes) {
    ++nacksOnRow_;
    return true;
  }
  return false;
}

// 0x08: the bootloader jumps to the application. What the session wrote
// decides the identity the target reports from now on:
//  - program memory holding "BL" (d0 d1 d2 = 0x42 0x4C 0x00) at unit 0xC04
//    marks a bootloader image: the boot version becomes d0 | d1 << 8 of the
//    instruction at 0xC02; product code and application version stay;
//  - otherwise, when program rows were written in this session, the
//    application's identity is read from its memory: product code and
//    application version as d0 | d1 << 8 at their addresses, version flag 1
//    when d2 of the application-version instruction is 0.
// The S3F8 family keeps its identity.
void Target::Restart() {
  ++stats_.restarts;
  if (!sam_) {
    const auto marker = Instruction(0xC04);
    if (marker[0] == 0x42 && marker[1] == 0x4C && marker[2] == 0x00) {
      const auto v = Instruction(0xC02);
      bootVersion_ = static_cast<uint16_t>(v[0] | v[1] << 8);
    } else if (programWritten_) {
      const auto p = Instruction(options_.productCodeAddress);
      const auto a = Instruction(options_.appVersionAddress);
      productCode_ = static_cast<uint16_t>(p[0] | p[1] << 8);
      appVersion_ = static_cast<uint16_t>(a[0] | a[1] << 8);
      versionFlag_ = a[2] == 0 ? 1 : 0;
    }
  }
  if (trace_ != nullptr)
    std::fprintf(trace_,
                 "%12.3f # restart: product %u, app %u, flag %d, boot %u\n",
                 TraceMs(nowNs_), productCode_,
                 appVersion_, versionFlag_, bootVersion_);
  state_ = State::Application;
  frame_.clear();
  frameNeed_ = 0;
  programWritten_ = false;
}

std::vector<uint8_t> Target::IdReply() const {
  uint16_t id = options_.device.deviceId;
  uint16_t pid = options_.device.processId;
  if (options_.faults.unknownId) {
    id = 0xFFFF;  // no row has this pair
    pid = 0x0F;
  }
  return {static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8), 0, 0, 0,
          static_cast<uint8_t>((pid & 0x0F) << 4), 0, 0};
}

std::vector<uint8_t> Target::VersionReply() const {
  std::vector<uint8_t> r(12, 0);
  auto put = [&](size_t at, uint16_t v) {
    if (sam_) {  // high byte first
      r[at] = static_cast<uint8_t>(v >> 8);
      r[at + 1] = static_cast<uint8_t>(v & 0xFF);
    } else {
      r[at] = static_cast<uint8_t>(v & 0xFF);
      r[at + 1] = static_cast<uint8_t>(v >> 8);
    }
  };
  put(0, productCode_);
  put(4, appVersion_);
  put(8, bootVersion_);
  if (!sam_) r[7] = versionFlag_ == 1 ? 0x00 : 0x01;
  return r;
}

std::vector<uint8_t> Target::AddressReply() const {
  std::vector<uint8_t> r;
  PutLe32(r, options_.productCodeAddress);
  PutLe32(r, options_.appVersionAddress);
  PutLe32(r, options_.auxAddress);
  return r;
}

std::vector<uint8_t> Target::ReadReply(uint32_t unitAddress) const {
  std::vector<uint8_t> r;
  r.reserve(kPicReadInstructions * 3);
  for (size_t k = 0; k < kPicReadInstructions; ++k) {
    const auto ins = Instruction(unitAddress + 2 * static_cast<uint32_t>(k));
    r.push_back(ins[2]);  // upper byte first
    r.push_back(ins[1]);
    r.push_back(ins[0]);
  }
  const int shortRead = options_.faults.shortRead;
  if (shortRead >= 0 && static_cast<size_t>(shortRead) < r.size())
    r.resize(static_cast<size_t>(shortRead));
  return r;
}

std::array<uint8_t, 3> Target::Instruction(uint32_t unitAddress) const {
  const size_t at = static_cast<size_t>(unitAddress / 2) * 3;
  if (sam_ || at + 3 > program_.size()) return {0xFF, 0xFF, 0xFF};
  return {program_[at], program_[at + 1], program_[at + 2]};
}

bool Target::WriteProgramRow(uint32_t unitAddress, const uint8_t* block,
                             size_t instructions) {
  if (unitAddress % 2 != 0) return false;
  const size_t at = static_cast<size_t>(unitAddress / 2) * 3;
  if (at + instructions * 3 > program_.size()) return false;
  std::memcpy(program_.data() + at, block, instructions * 3);
  programWritten_ = true;
  return true;
}

bool Target::WritePicEeprom(uint32_t unitAddress, const uint8_t* block) {
  // 16 words of 2 bytes; a word takes two units.
  if (unitAddress < kPicEepromBase || unitAddress % 2 != 0) return false;
  const size_t at = unitAddress - kPicEepromBase;  // = word index * 2 bytes
  if (at + 32 > eeprom_.size()) return false;
  std::memcpy(eeprom_.data() + at, block, 32);
  return true;
}

bool Target::WriteSam(uint32_t base, const uint8_t* block, size_t size,
                      size_t limit, std::vector<uint8_t>& memory) {
  if (base + size > limit) return false;
  std::memcpy(memory.data() + base, block, size);
  return true;
}

// -------------------------------------------------------------- access ---

std::array<uint8_t, 3> Target::ProgramInstruction(uint32_t unitAddress) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Instruction(unitAddress);
}

uint16_t Target::EepromWord(uint32_t unitAddress) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sam_ || unitAddress < kPicEepromBase ||
      unitAddress >= kPicEepromBase + kPicEepromUnits)
    return 0xFFFF;
  const size_t at = (unitAddress - kPicEepromBase) & ~static_cast<size_t>(1);
  return static_cast<uint16_t>(eeprom_[at] | eeprom_[at + 1] << 8);
}

uint16_t Target::ConfigRegister(int k) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (k < 0 || k >= 8) return 0xFFFF;
  return config_[static_cast<size_t>(k)];
}

uint8_t Target::SamByte(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sam_) return 0xFF;
  if (address < kSamFlashSize) return program_[address];
  if (address >= 0x10000 && address < 0x10000 + kSamEepromSize)
    return eeprom_[address - 0x10000];
  return 0xFF;
}

std::array<uint8_t, 4> Target::FuseBytes(int k) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (k < 0 || k >= 4) return {0xFF, 0xFF, 0xFF, 0xFF};
  return fuses_[static_cast<size_t>(k)];
}

uint16_t Target::ProductCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return productCode_;
}
uint16_t Target::AppVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appVersion_;
}
uint16_t Target::BootVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bootVersion_;
}
int Target::VersionFlag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return versionFlag_;
}

Stats Target::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

std::string Target::Summary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  char buf[640];
  std::snprintf(
      buf, sizeof buf,
      "device %s (ID 0x%04x, PI 0x%02x)\n"
      "product code %u, application version %u, version flag %d, boot "
      "version %u\n"
      "rows written: program %d, EEPROM %d, %s %d\n"
      "NACKs given %d, acknowledgements withheld %d\n"
      "preambles %d, announcements %d, restarts %d\n"
      "bytes received %" PRIu64 ", sent %" PRIu64 "%s\n",
      options_.device.name != nullptr ? options_.device.name : "?",
      options_.device.deviceId, options_.device.processId, productCode_,
      appVersion_, versionFlag_, bootVersion_, stats_.programRows,
      stats_.eepromRows, sam_ ? "fuse" : "configuration", stats_.configWrites,
      stats_.nacks, stats_.droppedAcks, stats_.resets, stats_.announcements,
      stats_.restarts, stats_.bytesIn, stats_.bytesOut,
      state_ == State::HungUp ? "\nhung up (fault)" : "");
  return buf;
}

void Target::SetTrace(std::FILE* trace) {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_ = trace;
}

double Target::TraceMs(uint64_t atNs) const {
  return static_cast<double>(atNs - std::min(atNs, startNs_)) / 1e6;
}

// One line a batch: time in ms since the target's first event, direction,
// count, then the bytes, 32 to a line.
void Target::TraceBytes(const char* dir, uint64_t atNs, const uint8_t* data,
                        size_t count) {
  if (trace_ == nullptr || count == 0) return;
  std::fprintf(trace_, "%12.3f %s %zu:", TraceMs(atNs), dir, count);
  for (size_t i = 0; i < count; ++i) {
    if (i != 0 && i % 32 == 0) std::fputs("\n             ", trace_);
    std::fprintf(trace_, " %02x", data[i]);
  }
  std::fputc('\n', trace_);
}

}  // namespace vtarget
