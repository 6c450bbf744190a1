// The operator's "*.bin" firmware file: Intel HEX text XORed byte by byte
// with a fixed key stream. The operation is its own inverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "target/programmer.h"

constexpr size_t kImageBufferSize = 1048576;

// The key byte stream: state s = 0x2B; per byte s = s*214013 + 2531011
// (mod 2^32), key = ((s >> 16) & 0x7FFF) % 255.
void ScrambleBytes(const uint8_t* in, uint8_t* out, size_t n);

// Reads the file at `firmwarePath` and writes its descrambled text to the
// start of `imageBuffer` (kImageBufferSize bytes). True with `imageSize` set
// on success; false with a status line through `programmer`'s statusSink
// otherwise ("[Error] : Bin File Open Fail - Convert\r\n", "[Error] : Bin
// File Read Fail - Convert \r\n", or a file larger than the buffer).
bool ConvertFirmwareFile(uint8_t* imageBuffer, CProgramer& programmer,
                         const std::string& firmwarePath, int& imageSize);

// The status line of a firmware file that cannot be opened.
inline constexpr const char kBinFileOpenFailLine[] =
    "[Error] : Bin File Open Fail - Convert\r\n";

// Why the firmware file cannot be opened as ConvertFirmwareFile opens it
// (for reading and writing): the system's reason, or "" when it opens now.
// For front ends that name the reason after kBinFileOpenFailLine.
std::string FirmwareOpenError(const std::string& firmwarePath);
