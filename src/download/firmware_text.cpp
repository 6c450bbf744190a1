#include "download/firmware_text.h"

#include <cstring>
#include <vector>

#include "download/firmware_file.h"
#include "target/families/families.h"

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
  if (!reader.Open(*owner, firmwarePath, size)) return result;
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
