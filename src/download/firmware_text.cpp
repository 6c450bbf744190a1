#include "download/firmware_text.h"

#include <cstring>
#include <vector>

#include "download/firmware_file.h"
#include "target/pic/pic_programmer.h"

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

FirmwareText ReadFirmwareText(const std::string& firmwarePath,
                              StatusSink* sink) {
  FirmwareText result;
  // The conversion posts its lines through a programmer; no target is
  // attached to this one.
  CProgramerPIC owner(nullptr, SteadyClock::Instance(),
                      SilentPrompt::Instance());
  owner.statusSink = sink;
  auto text = std::make_shared<std::vector<uint8_t>>(kImageBufferSize);
  int size = 0;
  if (!ConvertFirmwareFile(text->data(), owner, firmwarePath, size)) {
    return result;
  }
  text->resize(static_cast<size_t>(size));
  text->shrink_to_fit();
  result.kind = RestorePlainIntelHex(text->data(), text->size(), nullptr)
                    ? FirmwareText::Kind::PlainHex
                    : FirmwareText::Kind::Scrambled;
  result.check = CheckHexText(text->data(), text->size());
  result.text = std::move(text);
  return result;
}
