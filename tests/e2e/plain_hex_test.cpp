// A plain Intel HEX file on the command line: `program` and `info` take it
// as it stands, by its content, and say so on standard error; a damaged one
// is refused with the line of the file as written; an update file is still
// descrambled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "download/firmware_text.h"
#include "files.h"
#include "hex_text.h"
#include "image_compare.h"
#include "temp_dir.h"
#include "child_process.h"
#include "vtarget_process.h"

namespace {

int RunFlash(const std::vector<std::string>& args, const std::string& env,
             const std::string& out, const std::string& err) {
  std::vector<std::string> argv = {QV_FLASH_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return WaitExit(SpawnProcess(argv, env.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{env},
                               "/dev/null", out, err));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    ++n;
  return n;
}

enum class Form { Plain, PlainWithBlankLines, PlainDamaged, Scrambled };

struct PlainCase {
  const char* name;
  Form form;
  int exit;            // program and info alike
  bool notice;         // "... is plain Intel HEX ..." on standard error
  const char* damage;  // the refusal's start, or nullptr
};

void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

class PlainHexTable : public ::testing::TestWithParam<PlainCase> {
 protected:
  // The firmware file of the case; its HEX text in `hex`.
  std::string Firmware(const PlainCase& c, std::string& hex) {
    hex = ReadFile(QV_SOURCE_DIR "/examples/sample-pic.hex");
    switch (c.form) {
      case Form::Plain:
        return dir_.Raw("fw.hex", hex);
      case Form::PlainWithBlankLines:
        return dir_.Raw("fw.hex", "\r\n\n  \r\n" + hex);
      case Form::PlainDamaged: {
        std::string bad = hex;
        bad[bad.find('\n') + 12] ^= 1;  // a data digit of line 2
        return dir_.Raw("fw.hex", bad);
      }
      case Form::Scrambled:
        return dir_.Bin("fw.bin", hex);
    }
    return "";
  }

  TempDir dir_;
  VtargetProcess target_;
};

TEST_P(PlainHexTable, ProgramAndInfoTakeTheFileByItsContent) {
  const PlainCase& c = GetParam();
  std::string hex;
  const std::string file = Firmware(c, hex);
  const std::string out = dir_.Path() + "/out", err = dir_.Path() + "/err";
  const std::string notice = " is plain Intel HEX: used as it stands, "
                             "without descrambling.\n";

  // info.
  EXPECT_EQ(RunFlash({"info", file}, "", out, err), c.exit) << ReadFile(out);
  EXPECT_EQ(ReadFile(err),
            c.notice ? "quorvel-flash info: " + file + notice : "");
  if (c.exit == 0) {
    EXPECT_NE(ReadFile(out).find("product code: 13500"), std::string::npos)
        << ReadFile(out);
  } else {
    EXPECT_NE(ReadFile(out).find(c.damage), std::string::npos)
        << ReadFile(out);
  }

  // program, against a target that leaves after its restart.
  const std::string dump = dir_.Path() + "/dump.hex";
  const std::string pty = target_.Start(
      dir_.Path(), {"--reset-delay", "300", "--dump", dump,
                    "--exit-after-restarts", "1"});
  ASSERT_FALSE(pty.empty());
  EXPECT_EQ(RunFlash({"program", file, "--no", "--log", dir_.Path() + "/log",
                     "--port", "COM4"},
                "QUORVEL_COM4=" + pty, out, err),
            c.exit)
      << ReadFile(out) << ReadFile(err);
  target_.Stop();
  const std::string printed = ReadFile(out);
  const std::string errors = ReadFile(err);
  EXPECT_EQ(Count(errors, notice), c.notice ? 1u : 0u) << errors;
  if (c.notice) {
    EXPECT_EQ(errors.rfind("quorvel-flash program: " + file + notice, 0), 0u)
        << errors;
  }
  if (c.exit == 0) {
    EXPECT_NE(printed.find("[Message] : Successfully Done !!\n"),
              std::string::npos);
    // What was written is the HEX text's content.
    EXPECT_TRUE(MemoryHoldsImage(hex, ReadFile(dump)));
  } else {
    EXPECT_EQ(printed.rfind(c.damage, 0), 0u) << printed;
    EXPECT_NE(printed.find("[Message] : File Loading Fail. Download Process "
                           "Stop! \n"),
              std::string::npos);
    // Refused before the wire.
    EXPECT_NE(target_.Summary().find("bytes received 0,"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PlainHexTable,
    ::testing::Values(
        PlainCase{"plain", Form::Plain, 0, true, nullptr},
        PlainCase{"plain_after_blank_lines", Form::PlainWithBlankLines, 0,
                  true, nullptr},
        // Its damage is told of the file as written: line 2.
        PlainCase{"plain_damaged", Form::PlainDamaged, 1, false,
                  "[Error] : Hex File Damaged - Line 2 : checksum"},
        PlainCase{"scrambled", Form::Scrambled, 0, false, nullptr}),
    [](const ::testing::TestParamInfo<PlainCase>& info) {
      return std::string(info.param.name);
    });

// The content decides, not the name: the text as it stands, its first
// non-blank byte ':' and the whole-text check passing.
TEST(PlainHexText, RecognisedByItsContentAlone) {
  const std::string hex = HexRecord(0, 0x1800, {0xBC, 0x34, 0, 0}) + HexEnd();
  const struct {
    std::string text;
    bool plain;       // sound plain HEX
    bool startsLike;  // its first non-blank byte is ':'
  } cases[] = {
      {hex, true, true},
      {"\n \t\r\n" + hex, true, true},
      {hex.substr(0, hex.size() - HexEnd().size()), false, true},  // no end
      {"x" + hex, false, false},
      {"", false, false},
      {"   \r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
    EXPECT_EQ(IsPlainIntelHex(bytes, c.text.size()), c.plain);
    // The same text scrambled is an update file, never plain HEX.
    std::vector<uint8_t> scrambled(c.text.size());
    ScrambleBytes(bytes, scrambled.data(), scrambled.size());
    EXPECT_FALSE(IsPlainIntelHex(scrambled.data(), scrambled.size()));
    // Descrambled by the conversion, a file that starts like HEX is put
    // back as written (sound or damaged: its damage is then told of the
    // file as written); an update file's text is left as it is.
    EXPECT_EQ(StartsLikeIntelHex(bytes, c.text.size()), c.startsLike);
    std::vector<uint8_t> converted(c.text.size());
    ScrambleBytes(bytes, converted.data(), converted.size());
    bool sound = !c.plain;
    EXPECT_EQ(RestorePlainIntelHex(converted.data(), converted.size(), &sound),
              c.startsLike);
    if (c.startsLike) {
      EXPECT_EQ(sound, c.plain);
      EXPECT_EQ(std::string(converted.begin(), converted.end()), c.text);
    }
    // The converted text of an update file (the HEX text itself) stays.
    std::vector<uint8_t> text(bytes, bytes + c.text.size());
    EXPECT_FALSE(RestorePlainIntelHex(text.data(), text.size(), nullptr));
    EXPECT_EQ(std::string(text.begin(), text.end()), c.text);
  }
}

}  // namespace
