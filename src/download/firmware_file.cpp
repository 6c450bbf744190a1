#include "download/firmware_file.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t kKeySeed = 0x0000002B;

}  // namespace

namespace {

constexpr uint32_t kKeyMultiplier = 214013u;
constexpr uint32_t kKeyIncrement = 2531011u;

// Key byte of a generator state: bits 16..30, modulo 255 (never 0xFF).
inline uint8_t KeyOf(uint32_t s) {
  return static_cast<uint8_t>(((s >> 16) & 0x7FFFu) % 255u);
}

}  // namespace

// One key byte per data byte, the state stepping s = s*214013 + 2531011
// (mod 2^32) before each. The stream is computed 16 bytes at a time: lane j
// holds the state of byte i + j and leaps 16 steps at once with the
// composed constants s -> A*s + C, which gives the same bytes as stepping
// one by one. On SSE2 each state is kept as two 16-bit halves, since the
// 32-bit lane product is not available there.
KeyStream::KeyStream() {
  uint32_t s = kKeySeed;
  for (int j = 0; j < kLanes; ++j) {
    s = s * kKeyMultiplier + kKeyIncrement;
    state_[j] = s;
    a_ *= kKeyMultiplier;
    c_ = c_ * kKeyMultiplier + kKeyIncrement;
  }
}

void KeyStream::Apply(const uint8_t* in, uint8_t* out, size_t n) {
  uint32_t* const state = state_;
  const uint32_t A = a_, C = c_;
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= kLanes) {
    alignas(16) uint16_t lo[kLanes];
    alignas(16) uint16_t hi[kLanes];
    for (int j = 0; j < kLanes; ++j) {
      lo[j] = static_cast<uint16_t>(state[j]);
      hi[j] = static_cast<uint16_t>(state[j] >> 16);
    }
    __m128i lo0 = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
    __m128i lo1 = _mm_load_si128(reinterpret_cast<const __m128i*>(lo + 8));
    __m128i hi0 = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
    __m128i hi1 = _mm_load_si128(reinterpret_cast<const __m128i*>(hi + 8));
    const __m128i aLo = _mm_set1_epi16(static_cast<short>(A & 0xFFFF));
    const __m128i aHi = _mm_set1_epi16(static_cast<short>(A >> 16));
    const __m128i cLo = _mm_set1_epi16(static_cast<short>(C & 0xFFFF));
    const __m128i cHi = _mm_set1_epi16(static_cast<short>(C >> 16));
    const __m128i low15 = _mm_set1_epi16(0x7FFF);
    const __m128i div255 = _mm_set1_epi16(static_cast<short>(0x8081));
    const __m128i k255 = _mm_set1_epi16(255);
    // r % 255 for r < 2^15: r / 255 == (r * 0x8081) >> 23.
    auto keys = [&](__m128i h) {
      const __m128i r = _mm_and_si128(h, low15);
      const __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(r, div255), 7);
      return _mm_sub_epi16(r, _mm_mullo_epi16(q, k255));
    };
    // (h:l) = A*(h:l) + C modulo 2^32 on 16-bit halves.
    auto leap = [&](__m128i& l, __m128i& h) {
      const __m128i p = _mm_mullo_epi16(l, aLo);
      const __m128i pHigh = _mm_mulhi_epu16(l, aLo);
      const __m128i nl = _mm_add_epi16(p, cLo);
      const __m128i carry = _mm_srli_epi16(
          _mm_or_si128(_mm_and_si128(p, cLo),
                       _mm_andnot_si128(nl, _mm_or_si128(p, cLo))),
          15);
      __m128i nh =
          _mm_add_epi16(_mm_mullo_epi16(h, aLo), _mm_mullo_epi16(l, aHi));
      nh = _mm_add_epi16(nh, _mm_add_epi16(pHigh, _mm_add_epi16(cHi, carry)));
      l = nl;
      h = nh;
    };
    for (; i + kLanes <= n; i += kLanes) {
      const __m128i key = _mm_packus_epi16(keys(hi0), keys(hi1));
      const __m128i x =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_xor_si128(x, key));
      leap(lo0, hi0);
      leap(lo1, hi1);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(lo), lo0);
    _mm_store_si128(reinterpret_cast<__m128i*>(lo + 8), lo1);
    _mm_store_si128(reinterpret_cast<__m128i*>(hi), hi0);
    _mm_store_si128(reinterpret_cast<__m128i*>(hi + 8), hi1);
    for (int j = 0; j < kLanes; ++j) {
      state[j] = static_cast<uint32_t>(hi[j]) << 16 | lo[j];
    }
  }
#endif
  for (; i + kLanes <= n; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      out[i + j] = static_cast<uint8_t>(in[i + j] ^ KeyOf(state[j]));
      state[j] = state[j] * A + C;
    }
  }
  for (int j = 0; i + static_cast<size_t>(j) < n; ++j) {
    out[i + j] = static_cast<uint8_t>(in[i + j] ^ KeyOf(state[j]));
  }
}

void ScrambleBytes(const uint8_t* in, uint8_t* out, size_t n) {
  KeyStream().Apply(in, out, n);
}

namespace {

// The firmware file is only ever read, and anything but a regular file (a
// device such as /dev/zero, a FIFO, a folder) is refused as a file that
// cannot be opened (see ReadOnlyFile::Open). On failure, false with the
// reason in `error`.
bool OpenFirmware(ReadOnlyFile& file, const std::string& firmwarePath,
                  std::string& error) {
  if (file.Open(firmwarePath, error)) return true;
  if (error.empty()) error = kNotARegularFile;
  return false;
}

// Opens the firmware file and takes its status, refusing what no buffer of
// the job can take: false with the refusal's status line posted, else the
// file's length and time in `stamp`.
bool OpenForConversion(CProgramer& programmer, ReadOnlyFile& file,
                       const std::string& firmwarePath, FileStamp& stamp,
                       bool* notOpened) {
  std::string error;
  if (!OpenFirmware(file, firmwarePath, error) || !file.Stamp(stamp)) {
    file.Close();
    programmer.PostStatus(kBinFileOpenFailLine);
    if (notOpened != nullptr) *notOpened = true;
    return false;
  }
  // A file larger than the image buffer is refused as a whole: nothing is
  // cut off silently and nothing is written past the buffer.
  if (stamp.size > kImageBufferSize) {
    programmer.PostStatus(kBinFileTooLargeLine);
    file.Close();
    return false;
  }
  return true;
}

}  // namespace

std::string FirmwareOpenError(const std::string& firmwarePath) {
  ReadOnlyFile file;
  std::string error;
  return OpenFirmware(file, firmwarePath, error) ? std::string() : error;
}

bool ConvertFirmwareFile(uint8_t* imageBuffer, CProgramer& programmer,
                         const std::string& firmwarePath, int& imageSize,
                         bool* notOpened) {
  if (notOpened != nullptr) *notOpened = false;
  ReadOnlyFile file;
  FileStamp stamp;
  if (!OpenForConversion(programmer, file, firmwarePath, stamp, notOpened))
    return false;
  const size_t n = static_cast<size_t>(stamp.size);

  // The buffer itself serves as the scratch area: the file is read straight
  // into it and descrambled in place, one pass, no second copy. A short read
  // leaves the unread tail as zeros, which descramble like zero bytes read.
  const size_t got = n > 0 ? file.Read(imageBuffer, n) : 0;
  if (got == 0) {
    programmer.PostStatus(kBinFileReadFailLine);
    return false;
  }
  if (got < n) std::memset(imageBuffer + got, 0, n - got);

  ScrambleBytes(imageBuffer, imageBuffer, n);
  imageSize = static_cast<int>(n);
  return true;
}

// ------------------------------------------------------- FirmwareTextReader

namespace {

// Room kept for the unfinished line carried into the next window; a longer
// line grows the buffer.
constexpr size_t kLineRoom = 4096;

// The end of the last line in text[0, n) whose line end is certain: just
// after an LF, or after a CR that a byte other than LF follows. A CR that is
// the last byte may be the first half of a CR LF. Lines ending before `from`
// are not looked at (0: none found).
size_t LastLineEnd(const uint8_t* text, size_t n, size_t from) {
  for (size_t i = n; i > from; --i) {
    const uint8_t c = text[i - 1];
    if (c == '\n') return i;
    if (c == '\r' && i < n) return i;
  }
  return 0;
}

}  // namespace

FirmwareTextReader::FirmwareTextReader(size_t window)
    // The key stream runs 16 bytes at a time: every read but the last is a
    // whole number of 16-byte steps.
    : window_(window < 16 ? 16 : window - window % 16) {}

FirmwareTextReader::~FirmwareTextReader() = default;

bool FirmwareTextReader::Open(CProgramer& programmer,
                              const std::string& firmwarePath, int& size,
                              bool* notOpened) {
  if (notOpened != nullptr) *notOpened = false;
  Close();
  if (!OpenForConversion(programmer, file_, firmwarePath, opened_, notOpened))
    return false;
  size_ = static_cast<size_t>(opened_.size);
  // Nothing to read is refused as the conversion refuses it.
  uint8_t first;
  if (size_ == 0 || file_.ReadAt(&first, 1, 0) == 0) {
    programmer.PostStatus(kBinFileReadFailLine);
    Close();
    return false;
  }
  size = static_cast<int>(size_);
  Rewind();
  return true;
}

void FirmwareTextReader::Rewind() {
  key_ = KeyStream();
  descramble_ = descrambleNext_;
  taken_ = 0;
  ended_ = false;
  carryBegin_ = 0;
  carry_ = 0;
}

bool FirmwareTextReader::Next(const char** text, size_t* length) {
  if (!file_.IsOpen()) return false;
  // The unfinished line left by the last piece moves to the front.
  if (carry_ > 0 && carryBegin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + carryBegin_, carry_);
  }
  size_t have = carry_;
  carryBegin_ = 0;
  carry_ = 0;
  // Room for a window and the unfinished line before it, taken once: a
  // buffer that doubled on the first carry would come from a mapping of
  // its own, set up and torn down for nothing.
  if (buffer_.capacity() < window_ + kLineRoom) {
    buffer_.reserve(window_ + kLineRoom);
  }
  for (;;) {
    if (taken_ == size_) {
      // The rest of the text is the last piece.
      if (have == 0) return false;
      *text = reinterpret_cast<const char*>(buffer_.data());
      *length = have;
      return true;
    }
    const size_t want = std::min(window_, size_ - taken_);
    if (buffer_.size() < have + want) buffer_.resize(have + want);
    uint8_t* p = buffer_.data() + have;
    // As in the conversion, bytes the file no longer delivers (it shrank
    // since it was opened) count as zeros.
    const size_t got = ended_ ? 0 : file_.ReadAt(p, want, taken_);
    if (got < want) {
      std::memset(p + got, 0, want - got);
      ended_ = true;
    }
    if (descramble_) key_.Apply(p, p, want);
    taken_ += want;
    const size_t before = have;
    have += want;
    if (taken_ == size_) continue;
    // A CR that ended the text so far is looked at again.
    const size_t cut = LastLineEnd(buffer_.data(), have,
                                   before > 0 ? before - 1 : 0);
    if (cut == 0) continue;  // no whole line yet: read on
    carryBegin_ = cut;
    carry_ = have - cut;
    *text = reinterpret_cast<const char*>(buffer_.data());
    *length = cut;
    return true;
  }
}

bool FirmwareTextReader::Changed() const {
  FileStamp now;
  if (!file_.Stamp(now)) return true;
  return !(now == opened_);
}

void FirmwareTextReader::Close() { file_.Close(); }
