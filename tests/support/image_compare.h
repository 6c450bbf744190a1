// Compares a virtual target's memory (its --dump) with the PIC image that
// was downloaded into it, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fakes.h"
#include "target/pic/pic_programmer.h"

// Whether the target's memory (its --dump) holds the PIC image `image`
// (family code 1): every program and EEPROM row as in the image, the
// configuration registers as sent, and the target's own reset vector kept.
inline ::testing::AssertionResult MemoryHoldsImage(const std::string& image,
                                            const std::string& dump) {
  if (dump.empty()) return ::testing::AssertionFailure() << "no dump";
  FakeClock clock;
  SilentPrompt& quiet = SilentPrompt::Instance();
  CProgramerPIC want(nullptr, clock, quiet), got(nullptr, clock, quiet);
  want.CreateMemory(1);
  got.CreateMemory(1);
  if (want.ReadHexBuffer(image.data(), static_cast<int>(image.size())) != 1 ||
      got.ReadHexBuffer(dump.data(), static_cast<int>(dump.size())) != 1) {
    return ::testing::AssertionFailure() << "image or dump does not parse";
  }
  // The virtual target holds GOTO 0x000200 at address 0.
  const char* vector[4] = {"0002", "0400", "0000", "0000"};
  for (int u = 0; u < 4; ++u) want.memory[0]->StoreWord(u, vector[u]);
  int compared = 0;
  for (size_t i = 0; i < want.memory.size(); ++i) {
    CMemory& w = *want.memory[i];
    CMemory& g = *got.memory[i];
    if (w.rowKind == kRowConfig) {
      if (w.empty) continue;
      w.PackRow();
      int value = 0xFFFF;
      g.GetWord(w.baseAddress, &value);
      if (value != ((w.Block()[0] << 8) | w.Block()[1]))
        return ::testing::AssertionFailure() << "config register " << i;
      ++compared;
      continue;
    }
    if (g.empty != w.empty)
      return ::testing::AssertionFailure() << "row " << i << " presence";
    if (w.empty) continue;
    w.PackRow();
    g.PackRow();
    if (!std::equal(w.Block(), w.Block() + w.blockSize, g.Block(),
                    g.Block() + g.blockSize))
      return ::testing::AssertionFailure()
             << "row " << i << " at 0x" << std::hex << w.baseAddress;
    ++compared;
  }
  if (compared == 0) return ::testing::AssertionFailure() << "no rows";
  return ::testing::AssertionSuccess() << compared << " rows";
}

