// The bootloader images built into the program, one per product, under the
// resource ids of the product table. Generated at build time from the files
// <id>.hex in this folder (see docs/bootloader-images.md).
#pragma once

#include <cstdint>
#include <span>

// The Intel HEX text of the image with this id; empty when there is none.
std::span<const uint8_t> EmbeddedBootImage(int resourceId);

// Whether the images built in are test images: one of them carries the
// marker "BL" at unit 0xC04, as the placeholders of this folder do. Such
// images hold no working bootloader and must not be written into equipment.
bool EmbeddedBootImagesAreTest();
