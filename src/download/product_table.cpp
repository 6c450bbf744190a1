/*
 * Holds the product table (seven rows closed by an end row whose product code is 0) and two
 * lookups on it. FindProduct walks the rows to the first matching code and falls back to the end
 * row. LoadBootloaderImage copies an embedded image, chosen by its id, into the caller's buffer.
 */
#include "download/product_table.h"

#include <cstring>

#include "download/bootimages/bootimages.h"

const ProductEntry kProductTable[kProductCount + 1] = {
    {13500, "UNIT_A", 143, 2500, "unit_a_bootup_2b5.hex", "2.5", "13500"},
    {13600, "UNIT_B", 155, 2500, "unit_b_bootup_2b0.hex", "2.5", "13600"},
    {13650, "UNIT_C", 160, 2500, "unit_c_bootup_2b5.hex", "2.5", "13650"},
    {13670, "UNIT_D", 161, 2500, "unit_d_bootup_2b5.hex", "2.5", "13670"},
    {13550, "UNIT_E", 159, 2500, "unit_e_bootup_2b5.hex", "2.5", "13550"},
    {13560, "UNIT_F", 157, 2500, "unit_f_bootup_2b5.hex", "2.5", "13560"},
    {13610, "UNIT_G", 158, 2500, "unit_g_bootup_2b5.hex", "2.5", "13610"},
    {0, "NONE", 0, 0, "NONE", "0.0", "00000"},
};

const ProductEntry& FindProduct(uint16_t productCode) {
  const ProductEntry* row = kProductTable;
  // The search ends at the end row (product code 0), which is returned when
  // nothing matched before it.
  while (row->productCode != 0 && row->productCode != productCode) ++row;
  return *row;
}

// An image may be at most this long.
constexpr size_t kMaxBootImageSize = 0x20000;

bool LoadBootloaderImage(int resourceId, uint8_t* imageBuffer,
                         int& imageSize) {
  std::span<const uint8_t> image = EmbeddedBootImage(resourceId);
  // An empty span, or one longer than 0x20000 bytes, returns false before anything is written.
  // Otherwise the buffer must have room for image.size() bytes.
  if (image.empty() || image.size() > kMaxBootImageSize) return false;
  std::memcpy(imageBuffer, image.data(), image.size());
  imageSize = static_cast<int>(image.size());
  return true;
}
