// The download job's 1 MiB text buffer: the converted firmware file or an
// embedded bootloader image, as HEX text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "download/firmware_file.h"

// Reads as zeros wherever no text has been written, but takes memory from
// the system only where text is written: calloc hands out a large block as
// fresh zero pages without touching them, and filling the buffer with zeros
// again clears only the bytes written since. A small firmware file therefore
// costs a small buffer.
class ImageBuffer {
 public:
  // The kImageBufferSize bytes; made, zero-filled, on first use (or after
  // Release). Null only when the system has no memory for it.
  uint8_t* Data() {
    if (!bytes_) {
      bytes_.reset(static_cast<uint8_t*>(std::calloc(kImageBufferSize, 1)));
      written_ = 0;
    }
    return bytes_.get();
  }
  // Every byte zero again.
  void ZeroFill() {
    if (bytes_) std::memset(bytes_.get(), 0, written_);
    written_ = 0;
  }
  // The first `n` bytes may now hold text (n is clamped to the buffer).
  void Wrote(size_t n) {
    if (n > kImageBufferSize) n = kImageBufferSize;
    if (n > written_) written_ = n;
  }
  // Gives the memory back; the next Data() is zero-filled again.
  void Release() {
    bytes_.reset();
    written_ = 0;
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t written_ = 0;
};
