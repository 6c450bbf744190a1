// The bootloader images built into the program, one per product, under the
// resource ids of the product table. Generated at build time from the files
// <id>.hex in this folder (see docs/bootloader-images.md).
#pragma once

#include <cstdint>
#include <span>

// The Intel HEX text of the image with this id; empty when there is none.
std::span<const uint8_t> EmbeddedBootImage(int resourceId);
