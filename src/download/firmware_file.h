// The operator's "*.bin" firmware file: Intel HEX text XORed byte by byte
// with a fixed key stream. The operation is its own inverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "download/read_only_file.h"
#include "target/programmer.h"

constexpr size_t kImageBufferSize = 1048576;

// The key byte stream: state s = 0x2B; per byte s = s*214013 + 2531011
// (mod 2^32), key = ((s >> 16) & 0x7FFF) % 255.
void ScrambleBytes(const uint8_t* in, uint8_t* out, size_t n);

// The same key stream taken a part at a time: Apply combines the next `n`
// bytes with the stream's next n key bytes. The stream runs in steps of 16
// bytes: every call but the last must take a multiple of 16 bytes.
class KeyStream {
 public:
  KeyStream();
  void Apply(const uint8_t* in, uint8_t* out, size_t n);

 private:
  static constexpr int kLanes = 16;
  uint32_t state_[kLanes];  // lane j: the state of the group's byte j
  uint32_t a_ = 1, c_ = 0;  // 16 steps at once: s -> a*s + c
};

// Reads the file at `firmwarePath` (opened for reading only, never written)
// and writes its descrambled text to the start of `imageBuffer`
// (kImageBufferSize bytes). True with `imageSize` set on success; false with
// a status line through `programmer`'s statusSink otherwise ("[Error] : Bin
// File Open Fail - Convert\r\n", also for anything but a regular file;
// "[Error] : Bin File Read Fail - Convert \r\n"; or a file larger than the
// buffer). `notOpened`, when given, tells the first of these: the file
// could not be opened.
bool ConvertFirmwareFile(uint8_t* imageBuffer, CProgramer& programmer,
                         const std::string& firmwarePath, int& imageSize,
                         bool* notOpened = nullptr);

// The status line of a firmware file that cannot be opened.
inline constexpr const char kBinFileOpenFailLine[] =
    "[Error] : Bin File Open Fail - Convert\r\n";
// The status lines of a file that cannot be read, and of one larger than
// the job's buffer.
inline constexpr const char kBinFileReadFailLine[] =
    "[Error] : Bin File Read Fail - Convert \r\n";
inline constexpr const char kBinFileTooLargeLine[] =
    "[Error] : Bin File Too Large - Convert \r\n";

// Why the firmware file cannot be opened as ConvertFirmwareFile opens it
// (for reading only; anything but a regular file is refused): the system's
// reason, kNotARegularFile, or "" when it opens now. For front ends that
// name the reason after kBinFileOpenFailLine.
std::string FirmwareOpenError(const std::string& firmwarePath);
inline constexpr const char kNotARegularFile[] =
    "not a regular file (a device, a FIFO or a socket)";

// The firmware file read and descrambled a window at a time, handed over as
// HEX text in pieces that end at line ends: a reader that takes text in
// pieces never needs the whole file in memory, and each byte is copied once
// out of the file and descrambled in place. The text is the one
// ConvertFirmwareFile makes, and the file is opened and refused exactly as
// it does (the same status lines through `programmer`).
class FirmwareTextReader final : public HexTextSource {
 public:
  explicit FirmwareTextReader(size_t window = 65536);
  ~FirmwareTextReader() override;
  FirmwareTextReader(const FirmwareTextReader&) = delete;
  FirmwareTextReader& operator=(const FirmwareTextReader&) = delete;

  // True with the file's length in `size` when it can be read;
  // `notOpened`, when given, tells a file that could not be opened.
  bool Open(CProgramer& programmer, const std::string& firmwarePath,
            int& size, bool* notOpened = nullptr);
  // Back to the start of the text, for another pass over it.
  void Rewind();
  // Whether the next passes descramble the file (the default) or take it
  // as it stands (a plain Intel HEX file); takes effect at Rewind.
  void SetDescrambling(bool on) { descrambleNext_ = on; }
  bool Next(const char** text, size_t* length) override;
  // True when the file's length or modification time is no longer what it
  // was when opened: passes over it may have read different texts.
  bool Changed() const;

 private:
  void Close();

  size_t window_;
  ReadOnlyFile file_;
  FileStamp opened_;        // the file's length and time when opened
  size_t size_ = 0;         // its length
  size_t taken_ = 0;        // bytes of the text made so far in this pass
  bool ended_ = false;      // the file ended early: the rest reads as zeros
  KeyStream key_;
  bool descramble_ = true;
  bool descrambleNext_ = true;
  std::vector<uint8_t> buffer_;
  size_t carryBegin_ = 0;   // an unfinished line kept for the next piece
  size_t carry_ = 0;
};
