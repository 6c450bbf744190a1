// quorvel-flash info FILE: converts a firmware file in memory as the
// download job does and shows what the job would read from it: product
// code, application version and version flag, and whether the HEX text
// parses into the family's image, with the status lines posted on the way.
// Whenever the download would refuse the file, it says why and exits 1.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/file_checks.h"
#include "cli/line_ends.h"
#include "cli/options.h"
#include "cli/json_out.h"
#include "download/bootloader_update.h"
#include "download/firmware_file.h"
#include "download/firmware_text.h"
#include "download/hex_check.h"
#include "download/unit_trace.h"
#include "output/sink.h"
#include "target/device_table.h"
#include "target/format.h"
#include "target/families/families.h"

namespace {

// Where the human lines go: standard output, or standard error when
// standard output carries the --json result.
std::FILE* g_out = stdout;

constexpr const char* kCommand = "info";

struct Args {
  std::string path;
  std::string family = DefaultFamily().option;
  bool familyGiven = false;  // --family was on the command line
  int productAddress = 0xC00;
  int versionAddress = 0xC02;
  bool json = false;
};

// Why the conversion refused the file, in plain words; the conversion's own
// status line has been printed already.
std::string ConversionFailure(const char* path) {
  return FileRefusalReason(path, kImageBufferSize);
}

// "pic (family code 1, default) or s3f8 (0x65)": each family the option
// names, with the family code its files are read with.
std::string FamilyHelp() {
  std::string help;
  for (const TargetFamily* f : FamiliesWithOption()) {
    const int code = f->fileFamilyCode;
    help += (help.empty() ? "" : " or ") + std::string(f->option) + " (" +
            (help.empty() ? "family code " : "") +
            (code < 10 ? std::to_string(code) : Format("0x%02x", code)) +
            (f == &DefaultFamily() ? ", default" : "") + ")";
  }
  return help;
}

void PrintRefusals(const std::vector<std::string>& reasons) {
  for (const std::string& r : reasons) std::fprintf(g_out, "refused: %s\n", r.c_str());
}

// What --json adds to the human lines, gathered on the way.
struct InfoResult {
  bool json = false;
  std::chrono::steady_clock::time_point started;
  std::string path;
  bool versionsFound = false;
  uint16_t productCode = 0, appVersion = 0;
  int versionFlag = 0;
  int rows = -1;      // rows with data, -1 before the parse
  int parsed = -1;    // parse result, -1 before the parse
  std::vector<std::string> refusals;
};

int Finish(const InfoResult& r, int status) {
  if (!r.json) return status;
  ResultFields f;
  f.command = "info";
  f.outcome = status == 0 ? "accepted" : "refused";
  f.exitStatus = status;
  f.firmwarePath = r.path;
  f.fileSha256 = FileSha256(r.path);
  if (r.versionsFound) {
    f.fileVersions = FileVersionsJson(r.productCode, r.appVersion, r.versionFlag);
    f.haveFileVersions = true;
  }
  f.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - r.started)
                    .count();
  std::string text = ResultJson(f);
  // The file's own findings after the common members.
  std::string extra = ",\n  \"rows_with_data\": " +
                      (r.rows >= 0 ? std::to_string(r.rows) : std::string("null")) +
                      ",\n  \"parse\": " +
                      (r.parsed < 0 ? std::string("null")
                                    : JsonString(r.parsed == 1 ? "ok" : "failed")) +
                      ",\n  \"refusals\": [";
  for (size_t i = 0; i < r.refusals.size(); ++i)
    extra += (i == 0 ? "" : ", ") + JsonString(r.refusals[i]);
  extra += "]";
  text.insert(text.rfind("\n}"), extra);
  return WriteJsonResult("info", text, status);
}

// Prints the status lines exactly as posted; progress is not part of info.
class ConsoleSink final : public StatusSink {
 public:
  void StatusLine(const std::string& text) override {
    const std::string shown = ConsoleLineEnds(text);
    std::fwrite(shown.data(), 1, shown.size(), g_out);
  }
  void Progress(int, const std::string&) override {}
  void LogLine(const std::string&) override {}
  void DisplayOnly(const std::string& text) override { StatusLine(text); }
};

// Status lines held back to be shown later. A parse says little: both
// readers stop at the first record that fails, so it holds at most one
// record's worth of lines.
class HeldLines final : public StatusSink {
 public:
  void StatusLine(const std::string& text) override { lines.push_back(text); }
  void Progress(int, const std::string&) override {}
  void LogLine(const std::string&) override {}
  void DisplayOnly(const std::string& text) override { StatusLine(text); }

  std::vector<std::string> lines;
};

// The reader's pieces, each also fed to the whole-text check as it passes.
class CheckedText final : public HexTextSource {
 public:
  CheckedText(HexTextSource& text, HexTextChecker& checker)
      : text_(text), checker_(checker) {}
  bool Next(const char** piece, size_t* length) override {
    if (!text_.Next(piece, length)) return false;
    if (checking_) {
      checking_ =
          checker_.Feed(reinterpret_cast<const uint8_t*>(*piece), *length);
    }
    return true;
  }
  // The rest of the text through the check.
  void Finish() {
    const char* piece;
    size_t length;
    while (checking_ && Next(&piece, &length)) {
    }
  }

 private:
  HexTextSource& text_;
  HexTextChecker& checker_;
  bool checking_ = true;
};

// A unit address: decimal, 0x-hex or 0-octal, 0 .. 0x7FFFFFFF; handed on
// in decimal.
CLI::Validator UnitAddress() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
        if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0' ||
            v > 0x7FFFFFFFull)
          return "takes an address such as 0xC00 (0 to 0x7FFFFFFF), not '" +
                 text + "'";
        text = std::to_string(v);
        return {};
      },
      "");
}

// Last address a row covers.
int RowEnd(const CMemory& row, const TargetFamily& family) {
  if (!family.unitAddresses) return row.baseAddress + row.rowLength - 1;
  if (row.rowKind == kRowConfig) return row.baseAddress + 1;
  return row.baseAddress + 2 * row.rowLength - 1;
}

// The file and the family it is read for, and what else the program
// would write.
void PrintFileHeader(const char* path, const TargetFamily& family) {
  const int familyCode = family.fileFamilyCode;
  std::fprintf(g_out, "file: %s\n", path);
  std::fprintf(g_out, "family: %s (code 0x%02x)\n", family.option,
               familyCode);
  // What this program would write besides the file: said for a build that
  // carries test bootloader images, which must not go into equipment.
  if (BootImagesAreTest()) {
    std::fprintf(g_out,
                 "bootloader images: test bootloader images (not for "
                 "equipment; see docs/bootloader-images.md)\n");
  }
  std::fflush(g_out);

}

// The product code, application version and version flag the job would
// read, and the refusals they bring.
void ShowVersions(CProgramer& programmer, FirmwareTextReader& text,
                  const Args& args, const TargetFamily& family,
                  InfoResult& result, std::vector<std::string>& refusals,
                  bool& s3f8Hint) {
  const int productAddress = args.productAddress;
  const int versionAddress = args.versionAddress;
  uint16_t productCode = 0;
  uint16_t appVersion = 0;
  int versionFlag = 0;
  text.Rewind();
  const bool info =
      programmer.ReadTextInfo(text, productAddress, &productCode,
                               versionAddress, &appVersion, &versionFlag);
  std::fflush(g_out);
  if (info) {
    result.versionsFound = true;
    result.productCode = productCode;
    result.appVersion = appVersion;
    result.versionFlag = versionFlag;
    std::fprintf(g_out, "product code: %d (0x%04x) at 0x%x\n", productCode, productCode,
                productAddress);
    std::fprintf(g_out, "application version: %0.1f (%u) at 0x%x\n",
                static_cast<float>(appVersion) / 1000.0f, appVersion,
                versionAddress);
    std::fprintf(g_out, "version flag: %d\n", versionFlag);
    // The download takes only a file whose version flag is 1.
    if (family.versioned && versionFlag == 0) {
      refusals.push_back(
          "the version flag is 0: the download refuses the file as a wrong, "
          "outdated firmware file");
    }
  } else {
    std::fprintf(g_out, 
        "product code and application version: not found (0x%x, 0x%x)\n",
        productAddress, versionAddress);
    // A PIC download needs both before it goes on; the S3F8 family reads
    // neither.
    if (family.versioned) {
      refusals.push_back(Format(
          "no product code and application version at unit addresses 0x%x "
          "and 0x%x: the download stops there",
          productAddress, versionAddress));
      // The family was not named: an S3F8 file carries no versions at
      // all, and that is the likelier reason than a broken PIC file.
      if (!args.familyGiven) s3f8Hint = true;
    }
  }
  std::fflush(g_out);

}

// The rows with data and their address range; returns how many.
int ShowRows(const CProgramer& programmer, const TargetFamily& family) {
  int rows = 0;
  long long lowest = -1;
  long long highest = -1;
  for (const auto& row : programmer.memory) {
    if (row == nullptr || row->empty != 0) continue;
    ++rows;
    if (lowest < 0 || row->baseAddress < lowest) lowest = row->baseAddress;
    const int end = RowEnd(*row, family);
    if (end > highest) highest = end;
  }
  std::fprintf(g_out, "rows with data: %d of %zu\n", rows, programmer.memory.size());
  if (rows > 0) {
    std::fprintf(g_out, 
        "address range of those rows: 0x%06llx - 0x%06llx (%s addresses)\n",
        lowest, highest, family.unitAddresses ? "unit" : "byte");
    std::fprintf(g_out, "highest program address: 0x%06x\n",
                static_cast<unsigned>(programmer.highestAddress));
  }
  return rows;
}

// The check and the parse share one pass over the text. What the parse
// says is held back in `held` until the whole text is known to be sound:
// of a damaged text nothing is shown but its damage. Returns the parse's
// result.
int CheckAndParse(CProgramer& programmer, FirmwareTextReader& text,
                  int familyCode, StatusSink& sink, HeldLines& held,
                  HexTextCheck& check) {
  programmer.CreateMemory(familyCode);
  programmer.statusSink = &held;
  HexTextChecker checker;
  CheckedText checked(text, checker);
  text.Rewind();
  const int parsed = programmer.ReadHexText(checked);
  checked.Finish();  // a parse that failed leaves the rest unread
  programmer.statusSink = &sink;
  // Data out of address order: the check reads the text once more.
  if (checker.NeedsSecondPass()) {
    text.Rewind();
    const char* piece;
    size_t length;
    while (text.Next(&piece, &length) &&
           checker.FeedAgain(reinterpret_cast<const uint8_t*>(piece),
                             length)) {
    }
  }
  check = checker.Finish();
  return parsed;
}

// The refusals known once every pass is done: a parse that failed, and a
// file that changed.
void AddLateRefusals(int parsed, const TargetFamily& family,
                     const FirmwareTextReader& text,
                     std::vector<std::string>& refusals) {
  if (parsed != 1) {
    refusals.push_back(Format(
        "the HEX text does not parse into the %s image (data outside the "
        "image, a record longer than the reader takes, or a start-address "
        "record)",
        family.label));
  }
  // Each pass read the file anew: one changed meanwhile may have shown
  // each pass another text.
  if (text.Changed()) {
    refusals.push_back(
        "the file changed while it was being read: run info again");
  }
}

void PrintS3f8Hint(const char* path) {
  std::fflush(g_out);  // after the refusals, also on one terminal
  std::fprintf(stderr,
               "hint: the file may be for the S3F8 family, whose files "
               "carry no product code or version: read it so with "
               "'quorvel-flash info %s --family s3f8'\n",
               path);
}

int RunInfo(const Args& args) {
  InfoResult result;
  result.started = std::chrono::steady_clock::now();
  result.json = args.json;
  const char* path = args.path.c_str();
  // The option's check admits only the families' names.
  const TargetFamily* family = FamilyByOption(args.family);
  result.path = path;
  if (result.json) g_out = stderr;
  const int familyCode = family->fileFamilyCode;
  ConsoleSink sink;
  // No target is attached: a null channel, and its "NULL pointer" box goes
  // to a prompt that shows nothing.
  std::unique_ptr<CProgramer> programmer = family->make(
      nullptr, SteadyClock::Instance(), SilentPrompt::Instance());
  programmer->statusSink = &sink;

  PrintFileHeader(path, *family);

  // The text the job would convert the file into, read a window at a time:
  // one pass checks and parses it, one reads its product code and version,
  // and none holds the whole file.
  FirmwareTextReader text;
  int imageSize = 0;
  if (!text.Open(*programmer, path, imageSize)) {
    std::fprintf(g_out, "conversion: failed\n");
    result.refusals = {ConversionFailure(path)};
    PrintRefusals(result.refusals);
    return Finish(result, 1);
  }
  // A plain Intel HEX file is read as it stands, as program takes it: a
  // file that starts like HEX as written and checks sound so, or that
  // starts so and is no sound update file either (its damage is then told
  // of the file as written). An update file costs one short read here.
  const bool plain = ClassifyFirmware(text, nullptr);

  HeldLines held;
  HexTextCheck check;
  const int parsed =
      CheckAndParse(*programmer, text, familyCode, sink, held, check);

  if (plain && check.ok) {
    std::fputs(PlainHexNotice("info", path).c_str(), stderr);
  }
  std::fprintf(g_out, "conversion: %d bytes\n", imageSize);
  std::fflush(g_out);

  // A damaged text is refused before anything reads it: nothing read from
  // it could be trusted.
  if (!check.ok) {
    sink.StatusLine(HexCheckStatusLine(check));
    result.refusals = {"the file is damaged or is not a firmware file: line " +
                   std::to_string(check.line) + ": " + check.problem};
    PrintRefusals(result.refusals);
    return Finish(result, 1);
  }
  std::vector<std::string> refusals;
  bool s3f8Hint = false;

  ShowVersions(*programmer, text, args, *family, result, refusals,
               s3f8Hint);

  for (const std::string& line : held.lines) sink.StatusLine(line);
  std::fflush(g_out);

  const int rows = ShowRows(*programmer, *family);
  std::fprintf(g_out, "parse: %s\n", parsed == 1 ? "ok" : "failed");
  AddLateRefusals(parsed, *family, text, refusals);
  PrintRefusals(refusals);
  if (s3f8Hint) PrintS3f8Hint(path);
  result.rows = rows;
  result.parsed = parsed;
  result.refusals = refusals;
  return Finish(result, refusals.empty() ? 0 : 1);
}

}  // namespace

Subcommand AddInfoCommand(CLI::App& app) {
  auto args = std::make_shared<Args>();
  CLI::App* cmd =
      app.add_subcommand(kCommand, "show what the job reads from a file");
  cmd->add_option("FILE", args->path,
                  "a firmware file (\"*.bin\", scrambled HEX text),\n"
                  "or plain Intel HEX, read as it stands")
      ->required()
      ->check(NotEmpty());
  // The values and their help come from the family registry; an older
  // value (an alias) is taken but not listed.
  cmd->add_option_function<std::string>(
         "--family",
         [args](const std::string& value) {
           args->family = value;
           args->familyGiven = true;
         },
         FamilyHelp())
      ->type_name(FamilyOptionList("|"))
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (FamilyByOption(value) != nullptr) return {};
            return value + " not in {" + FamilyOptionList(",") + "}";
          },
          ""));
  cmd->add_option("--product-address", args->productAddress,
                  "unit address of the product code (default 0xC00)")
      ->type_name("A")
      ->check(UnitAddress());
  cmd->add_option("--version-address", args->versionAddress,
                  "unit address of the application version (default 0xC02)")
      ->type_name("A")
      ->check(UnitAddress());
  cmd->add_flag("--json", args->json,
                "at the end, one JSON object with the result on\n"
                "standard output (see README); the other lines go\n"
                "to standard error then");
  cmd->footer(
      "Shows what a download reads from a firmware file. Exits 0 when the\n"
      "download would take the file, 1 when it would refuse it (the reasons\n"
      "are printed last, as \"refused: ...\"), 2 on a usage error.\n"
      "\n"
      "Terms:\n"
      "  unit address  where a value lies in the target's memory image.\n"
      "                pic: the Intel HEX byte address divided by 2; one unit\n"
      "                holds 16 bits (two bytes) of HEX data, so HEX byte\n"
      "                address 0x1800 is unit 0xC00. s3f8: the Intel HEX byte\n"
      "                address itself, one unit per byte. Given in decimal,\n"
      "                0x-hex or 0-octal.\n"
      "  family code   the device table's code for the kind of chip, which\n"
      "                sets the layout of the image the file is read into:\n"
      "                pic = 1 (dsPIC33F, program rows of 512 instructions),\n"
      "                s3f8 = 0x65 (S3F828B, rows of 128 bytes).");
  return {cmd, [args] { return RunInfo(*args); }};
}
