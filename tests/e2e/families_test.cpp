// A whole download for every family code, over a real pseudo-terminal into
// the virtual target program (and again through ser2net serving that
// pseudo-terminal as a network port), with the target's final memory (its --dump)
// compared row by row with the image: program rows, EEPROM rows,
// configuration registers and fuse rows, and the reset vector that the
// target held at address 0 preserved.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "download/download_job.h"
#include "download/firmware_file.h"
#include "fakes.h"
#include "pty_job.h"
#include "target/device_table.h"
#include "target/pic/pic_programmer.h"
#include "target/sam/sam_programmer.h"
#include "files.h"
#include "ser2net_process.h"
#include "hex_text.h"
#include "temp_dir.h"
#include "vtarget_process.h"

namespace {

// Intel HEX text with CR LF line ends, 16 data bytes a record at most,
// extended linear address records where the upper half changes.
class HexBuilder {
 public:
  void Data(uint32_t address, const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 16) {
      const uint32_t a = address + static_cast<uint32_t>(at);
      if ((a >> 16) != upper_) {
        upper_ = a >> 16;
        text_ += HexLinear(upper_);
      }
      const size_t n = std::min<size_t>(16, bytes.size() - at);
      text_ += HexRecord(0, a & 0xFFFF,
                         std::vector<uint8_t>(bytes.begin() + at,
                                              bytes.begin() + at + n));
    }
  }
  std::string Text() const { return text_ + HexEnd(); }

 private:
  std::string text_;
  uint32_t upper_ = 0;
};

// A PIC image: two full program rows from address 0 (their first two
// instructions are replaced by the target's reset vector), product code
// 13500 and version 2.5 (flag 1) at 0xC00 / 0xC02, a full and a partial
// EEPROM row, and all eight configuration registers.
std::string PicImage(int family) {
  const int rowLength = family == 0 ? 32 : 512;
  HexBuilder hex;
  std::vector<uint8_t> program;
  for (int k = 0; k < 2 * rowLength; ++k) {
    const unsigned unit = 2u * static_cast<unsigned>(k);
    program.insert(program.end(),
                   {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8),
                    static_cast<uint8_t>(0xA0 + (k & 0x1F)), 0x00});
  }
  hex.Data(0, program);
  hex.Data(0xC00 * 2, {0xBC, 0x34, 0x00, 0x00,    // 13500
                       0xC4, 0x09, 0x00, 0x00,    // 2500, flag 1
                       0x11, 0x22, 0x33, 0x00});
  std::vector<uint8_t> eeprom;
  for (int w = 0; w < 16; ++w)
    eeprom.insert(eeprom.end(), {static_cast<uint8_t>(0xE0 + w), 0x5A, 0, 0});
  hex.Data(0x7FF000 * 2, eeprom);
  hex.Data(0x7FF040 * 2, {0x01, 0x02, 0, 0, 0x03, 0x04, 0, 0});
  std::vector<uint8_t> config;
  for (int k = 0; k < 8; ++k)
    config.insert(config.end(), {static_cast<uint8_t>(0xC0 + k), 0x3C, 0, 0});
  hex.Data(0xF80000 * 2, config);
  return hex.Text();
}

// An S3F8 image: a full flash row, a partial one, EEPROM bytes in two rows
// and all seven fuse bytes.
std::string SamImage() {
  HexBuilder hex;
  std::vector<uint8_t> flash;
  for (int i = 0; i < 128; ++i) flash.push_back(static_cast<uint8_t>(i * 7));
  hex.Data(0, flash);
  hex.Data(0x1234, {0xDE, 0xAD, 0xBE, 0xEF, 0x01});
  hex.Data(0x10000, {0x10, 0x20, 0x30, 0x40});
  hex.Data(0x10085, {0x99});
  hex.Data(0x20000, {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6});
  return hex.Text();
}

struct Case {
  const char* device;
  int family;
  // Through ser2net on the loopback address (rfc2217://127.0.0.1:PORT)
  // rather than on the pseudo-terminal itself.
  bool network = false;
};

class FamilyDownload : public ::testing::TestWithParam<Case> {
 protected:
  ~FamilyDownload() override {
    target_.Stop();
  }

  TempDir dir_;
  VtargetProcess target_;
  Ser2netProcess ser2net_;
};

TEST_P(FamilyDownload, TargetMemoryMatchesTheImage) {
  const Case c = GetParam();
  const DeviceEntry* device = FindDeviceByName(c.device);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->family, c.family);
  const bool sam = device->kind == FamilyKind::S3f8;

  const std::string image = sam ? SamImage() : PicImage(c.family);
  const std::string firmware = dir_.Bin("firmware.bin", image);

  // The target leaves by itself after the restart byte, writing its dump.
  const std::string pty = target_.Start(
      dir_.Path(),
      {"--device", c.device, "--product", "13500", "--app-version", "2400",
       "--boot-version", "2500", "--reset-delay", "500", "--dump",
       dir_.Path() + "/dump.hex", "--exit-after-restarts", "1"});
  ASSERT_FALSE(pty.empty());
  std::string port = pty;
  if (c.network) {
    const std::vector<std::string> urls = ser2net_.Start(dir_.Path(), {pty});
    ASSERT_EQ(urls.size(), 1u) << ser2net_.Output();
    port = urls[0];
  }
  const Com4 com4(port);

  RecordingSink sink;
  ScriptedPrompt prompt;
  DownloadOutcome outcome = DownloadOutcome::Failed;
  EXPECT_EQ(RunJobOnCom4(firmware, sink, prompt, &outcome), 0);
  EXPECT_EQ(outcome, DownloadOutcome::Programmed);
  EXPECT_TRUE(sink.HasStatus("[Message] : Successfully Done !!\r\n"));
  EXPECT_TRUE(prompt.boxes.empty());
  EXPECT_EQ(target_.Wait(), 0);

  const std::string dump = ReadFile(dir_.Path() + "/dump.hex");
  ASSERT_FALSE(dump.empty());
  const std::string summary = target_.Summary();
  EXPECT_NE(summary.find("restarts 1"), std::string::npos) << summary;

  SilentPrompt& quiet = SilentPrompt::Instance();
  FakeClock clock;
  std::unique_ptr<CProgramer> expected, actual;
  if (sam) {
    expected = std::make_unique<CProgramerSAM>(nullptr, clock, quiet);
    actual = std::make_unique<CProgramerSAM>(nullptr, clock, quiet);
  } else {
    expected = std::make_unique<CProgramerPIC>(nullptr, clock, quiet);
    actual = std::make_unique<CProgramerPIC>(nullptr, clock, quiet);
  }
  expected->CreateMemory(c.family);
  actual->CreateMemory(c.family);
  ASSERT_EQ(expected->ReadHexBuffer(image.data(), static_cast<int>(image.size())), 1);
  ASSERT_EQ(actual->ReadHexBuffer(dump.data(), static_cast<int>(dump.size())), 1);
  if (!sam) {
    // The virtual target holds GOTO 0x000200 at address 0 (read back as
    // 04 02 00 00 00 00); the download must have kept it.
    const char* vector[4] = {"0002", "0400", "0000", "0000"};
    for (int u = 0; u < 4; ++u) expected->memory[0]->StoreWord(u, vector[u]);
  }

  int compared = 0;
  for (size_t i = 0; i < expected->memory.size(); ++i) {
    CMemory& want = *expected->memory[i];
    CMemory& got = *actual->memory[i];
    SCOPED_TRACE("row " + std::to_string(i) + " at 0x" +
                 [&] { char b[16]; std::snprintf(b, sizeof b, "%x", want.baseAddress); return std::string(b); }());
    if (want.rowKind == kRowConfig && !sam) {
      // Registers go out as two bytes; family 0 never writes register 7.
      want.PackRow();
      int value = 0xFFFF;
      got.GetWord(want.baseAddress, &value);
      const int sent = (want.Block()[0] << 8) | want.Block()[1];
      if (c.family == 0 && want.rowIndex == 7) {
        EXPECT_EQ(value, 0xFFFF);
        EXPECT_NE(sent, 0xFFFF);
      } else {
        EXPECT_EQ(value, sent);
      }
      ++compared;
      continue;
    }
    ASSERT_EQ(got.empty, want.empty);
    if (want.empty) continue;
    want.PackRow();
    got.PackRow();
    if (sam && want.rowKind == kRowConfig && want.rowIndex > 0) {
      // Fuse rows 1..3 carry only their last byte.
      EXPECT_EQ(got.Block()[3], want.Block()[3]);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(got.Block(), got.Block() + got.blockSize),
                std::vector<uint8_t>(want.Block(), want.Block() + want.blockSize));
    }
    ++compared;
  }
  // Program, EEPROM and configuration (or fuse) rows were all compared.
  EXPECT_GE(compared, sam ? 8 : 12);
}

INSTANTIATE_TEST_SUITE_P(
    AllFamilies, FamilyDownload,
    ::testing::Values(Case{"dsPIC30F6014A", 0}, Case{"dsPIC33FJ256GP710", 1},
                      Case{"PIC24HJ256GP610", 2}, Case{"PIC24FJ128GA010", 3},
                      Case{"S3F828B", 0x65}, Case{"S3F84ZB", 0x66}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.device);
    });

INSTANTIATE_TEST_SUITE_P(
    ThroughSer2net, FamilyDownload,
    ::testing::Values(Case{"dsPIC30F6014A", 0, true},
                      Case{"dsPIC33FJ256GP710", 1, true},
                      Case{"PIC24HJ256GP610", 2, true},
                      Case{"PIC24FJ128GA010", 3, true},
                      Case{"S3F828B", 0x65, true}, Case{"S3F84ZB", 0x66, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.device);
    });

}  // namespace
