#include "download/firmware_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "download/firmware_file.h"
#include "target/device_table.h"
#include "target/families/families.h"
#include "target/hex_scan.h"

namespace {

inline bool IsBlank(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool DescrambledStartsLikeIntelHex(const uint8_t* text, size_t length) {
  if (text == nullptr) return false;
  // The key stream starts afresh at every call, so the file's first bytes
  // come back from the text's first bytes alone: a prefix is undone, longer
  // only while it holds nothing but blanks.
  std::vector<uint8_t> head;
  for (size_t n = length < 256 ? length : 256;; n = n * 16 < length ? n * 16 : length) {
    head.resize(n);
    ScrambleBytes(text, head.data(), n);
    size_t i = 0;
    while (i < n && IsBlank(head[i])) ++i;
    if (i < n) return head[i] == ':';
    if (n == length) return false;
  }
}

bool StartsLikeIntelHex(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return false;
  size_t i = 0;
  while (i < length && IsBlank(bytes[i])) ++i;
  return i < length && bytes[i] == ':';
}

bool IsPlainIntelHex(const uint8_t* bytes, size_t length) {
  return StartsLikeIntelHex(bytes, length) && CheckHexText(bytes, length).ok;
}

bool RestorePlainIntelHex(uint8_t* text, size_t length, bool* sound) {
  if (!DescrambledStartsLikeIntelHex(text, length)) return false;
  // The descrambling is its own inverse: done again, it gives back the
  // file's bytes as they stand.
  std::vector<uint8_t> asWritten(length);
  ScrambleBytes(text, asWritten.data(), length);
  const bool plainSound = CheckHexText(asWritten.data(), length).ok;
  // An update file whose bytes happen to start with ':' stays one.
  if (!plainSound && CheckHexText(text, length).ok) return false;
  if (length > 0) std::memcpy(text, asWritten.data(), length);
  if (sound != nullptr) *sound = plainSound;
  return true;
}

namespace {

// Whether the file as written starts like Intel HEX: its first byte that is
// not a blank (space, tab, CR, LF) is ':'.
bool StartsLikeHex(FirmwareTextReader& text) {
  text.SetDescrambling(false);
  text.Rewind();
  const char* piece;
  size_t length;
  while (text.Next(&piece, &length)) {
    for (size_t i = 0; i < length; ++i) {
      const char c = piece[i];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return c == ':';
    }
  }
  return false;
}

// The whole-text check over one pass of the file, descrambled or as written.
HexTextCheck CheckPass(FirmwareTextReader& text, bool descramble) {
  text.SetDescrambling(descramble);
  text.Rewind();
  HexTextChecker checker;
  const char* piece;
  size_t length;
  while (text.Next(&piece, &length) &&
         checker.Feed(reinterpret_cast<const uint8_t*>(piece), length)) {
  }
  if (checker.NeedsSecondPass()) {
    text.Rewind();
    while (text.Next(&piece, &length) &&
           checker.FeedAgain(reinterpret_cast<const uint8_t*>(piece),
                             length)) {
    }
  }
  return checker.Finish();
}

}  // namespace

bool ClassifyFirmware(FirmwareTextReader& reader, HexTextCheck* check) {
  const bool startsLike = StartsLikeHex(reader);
  bool plain = false;
  HexTextCheck result;
  if (startsLike) {
    result = CheckPass(reader, false);
    plain = result.ok;
  }
  // An update file, unless it starts like HEX as written and its
  // descrambled text is no sound HEX either.
  if (!plain && (startsLike || check != nullptr)) {
    const HexTextCheck descrambled = CheckPass(reader, true);
    if (startsLike && !descrambled.ok) {
      plain = true;
    } else {
      result = descrambled;
    }
  }
  reader.SetDescrambling(!plain);
  reader.Rewind();
  if (check != nullptr) *check = result;
  return plain;
}

bool FirmwareFileIsPlainHex(const std::string& firmwarePath) {
  std::unique_ptr<CProgramer> owner = DefaultFamily().make(
      nullptr, SteadyClock::Instance(), SilentPrompt::Instance());
  FirmwareTextReader reader;
  int size = 0;
  return reader.Open(*owner, firmwarePath, size) &&
         ClassifyFirmware(reader, nullptr);
}

FirmwareText ReadFirmwareText(const std::string& firmwarePath,
                              StatusSink* sink) {
  FirmwareText result;
  // The conversion's refusals are posted through a programmer; no target
  // is attached to this one.
  std::unique_ptr<CProgramer> owner = DefaultFamily().make(
      nullptr, SteadyClock::Instance(), SilentPrompt::Instance());
  owner->statusSink = sink;
  FirmwareTextReader reader;
  int size = 0;
  if (!reader.Open(*owner, firmwarePath, size, &result.notOpened))
    return result;
  const bool plain = ClassifyFirmware(reader, &result.check);
  // The text in one block of its own size.
  auto text = std::make_shared<std::vector<uint8_t>>();
  text->reserve(static_cast<size_t>(size));
  const char* piece;
  size_t length;
  while (reader.Next(&piece, &length)) {
    text->insert(text->end(), piece, piece + length);
  }
  result.kind =
      plain ? FirmwareText::Kind::PlainHex : FirmwareText::Kind::Scrambled;
  result.text = std::move(text);
  return result;
}

// ------------------------------------------------------ RefusedByEveryFamily

namespace {

// The text handed over a line at a time, counting the lines: a reader that
// fails stops asking for pieces, so the count then names its failing line.
class LineByLine final : public HexTextSource {
 public:
  LineByLine(const uint8_t* text, size_t length)
      : text_(reinterpret_cast<const char*>(text)), length_(length) {}
  bool Next(const char** piece, size_t* length) override {
    if (text_ == nullptr || pos_ >= length_) return false;
    const char* const begin = text_ + pos_;
    size_t end = static_cast<size_t>(
        hexscan::FindLineEnd(begin, text_ + length_) - text_);
    const size_t lineEnd = end;
    if (end < length_ && text_[end] == '\r') ++end;
    if (end < length_ && text_[end] == '\n') ++end;
    *piece = begin;
    *length = end - pos_;
    last_ = begin;
    lastLength_ = lineEnd - pos_;
    pos_ = end;
    ++lines_;
    return true;
  }
  int Lines() const { return lines_; }
  // The last line handed over, without its line end.
  std::string LastLine() const { return std::string(last_, lastLength_); }

 private:
  const char* text_;
  size_t length_;
  size_t pos_ = 0;
  int lines_ = 0;
  const char* last_ = nullptr;
  size_t lastLength_ = 0;
};

// Keeps whether a reader said that data lay outside its memory.
class OutOfRangeSeen final : public StatusSink {
 public:
  void StatusLine(const std::string& text) override {
    if (text.find("Address out of range") != std::string::npos) seen = true;
  }
  void Progress(int, const std::string&) override {}
  void LogLine(const std::string&) override {}
  void DisplayOnly(const std::string&) override {}
  bool seen = false;
};

// A memory layout: the kind, start and extent of every row. Two family
// codes of one family with the same layout read every text alike.
using Layout = std::vector<std::array<int, 3>>;

Layout LayoutOf(const CProgramer& programmer) {
  Layout layout;
  layout.reserve(programmer.memory.size());
  for (const auto& row : programmer.memory) {
    if (row) layout.push_back({row->rowKind, row->baseAddress, row->unitCount});
  }
  return layout;
}

struct Reading {
  const TargetFamily* family;
  int line;          // the line the reader stopped at
  std::string why;
};

}  // namespace

FamilyRefusal RefusedByEveryFamily(const uint8_t* text, size_t length) {
  FamilyRefusal result;
  // Each family with a programmer, with each family code its rows of the
  // device table hand to CreateMemory.
  std::vector<std::pair<const TargetFamily*, int>> codes;
  std::vector<std::pair<const TargetFamily*, Layout>> tried;
  std::vector<Reading> readings;
  for (int i = 0; i < kDeviceCount; ++i) {
    const DeviceEntry& device = kDeviceTable[i];
    const TargetFamily& family = FamilyOfDevice(device);
    if (family.make == nullptr) continue;
    const std::pair<const TargetFamily*, int> code(&family, device.family);
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
    codes.push_back(code);
    std::unique_ptr<CProgramer> reader =
        family.make(nullptr, SteadyClock::Instance(), SilentPrompt::Instance());
    reader->CreateMemory(device.family);
    Layout layout = LayoutOf(*reader);
    bool seen = false;
    for (const auto& t : tried) {
      if (t.first == &family && t.second == layout) seen = true;
    }
    if (seen) continue;
    tried.emplace_back(&family, std::move(layout));

    OutOfRangeSeen sink;
    reader->statusSink = &sink;
    LineByLine lines(text, length);
    if (reader->ReadHexText(lines) == 1) return result;  // this one takes it
    // The record type of a sound record is its fourth byte.
    const std::string& failed = lines.LastLine();
    const uint32_t type =
        failed.size() >= 9
            ? hexscan::Digit(failed[7]) << 4 | hexscan::Digit(failed[8])
            : 0;
    std::string why = "a record its reader cannot take";
    if (type == 3 || type == 5) {
      why = "start-address record";
    } else if (sink.seen) {
      why = "data outside its memory";
    }
    readings.push_back({&family, lines.Lines(), why});
  }
  if (readings.empty()) return result;  // no family to ask

  // One entry a family: of its layouts, the one whose reader went furthest.
  std::string line = "[Error] : No target family takes this file -";
  std::vector<const TargetFamily*> told;
  for (const Reading& r : readings) {
    if (std::find(told.begin(), told.end(), r.family) != told.end()) continue;
    told.push_back(r.family);
    const Reading* furthest = &r;
    for (const Reading& o : readings) {
      if (o.family == r.family && o.line > furthest->line) furthest = &o;
    }
    line += std::string(told.size() > 1 ? ", " : " ") + r.family->label +
            ": line " + std::to_string(furthest->line) + " (" + furthest->why +
            ")";
  }
  result.refused = true;
  result.line = line + " \r\n";
  return result;
}
