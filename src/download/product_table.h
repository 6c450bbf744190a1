// The products the program knows, each with its registered bootloader
// version and the id of the bootloader image embedded in the program.
#pragma once

#include <cstdint>
#include <string>

struct ProductEntry {
  uint16_t productCode;  // 0 marks the end row
  const char* modelName;
  uint16_t resourceId;
  uint16_t bootVersion;  // thousandths
  const char* bootFileLabel;
  const char* bootVersionText;
  const char* productCodeText;
};

constexpr int kProductCount = 7;
// The seven products and the end row.
extern const ProductEntry kProductTable[kProductCount + 1];

// The first row with this product code, or the end row.
const ProductEntry& FindProduct(uint16_t productCode);

// Copies the embedded bootloader image with this id to the start of
// `imageBuffer` and sets `imageSize`; false (nothing changed) when there is
// no image with that id.
bool LoadBootloaderImage(int resourceId, uint8_t* imageBuffer,
                         int& imageSize);
