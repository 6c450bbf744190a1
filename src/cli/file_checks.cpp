// What every platform's file checks share.
#include "cli/file_checks.h"

#include <cstdio>

#include "download/firmware_file.h"

bool TakeReadInput(const char* path, size_t got, std::vector<uint8_t>& data) {
  // The caller reads into a buffer of kImageBufferSize + 1 bytes, so that extra byte being filled
  // means the file is too large; exactly kImageBufferSize bytes passes.
  if (got > kImageBufferSize) {
    std::fprintf(stderr,
                 "quorvel-flash: %s is larger than %zu bytes, the largest "
                 "firmware file the job takes\n",
                 path, kImageBufferSize);
    return false;
  }
  if (got == 0) {
    std::fprintf(stderr, "quorvel-flash: %s is empty\n", path);
    return false;
  }
  // Shrinks the buffer to the bytes actually read, dropping the unfilled tail.
  data.resize(got);
  return true;
}
