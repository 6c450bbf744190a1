// What `quorvel-flash program` writes into a unit only with consent: the
// test bootloader images (QUORVEL_TEST_BOOTLOADERS=1), firmware of another
// product and a bootloader for a unit that does not tell its product
// (--force; --yes answers only the older-version question). End to end
// against the virtual target program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "files.h"
#include "temp_dir.h"
#include "vtarget_process.h"

namespace {

const std::string kPicBin = QV_SOURCE_DIR "/examples/sample-pic.bin";

const std::string kTestImagesLine =
    "[Error] : This program carries test bootloader images, which must not "
    "be written into equipment. Download Process Stop! \n";
const std::string kTestImagesBox =
    "[Error] This program carries test bootloader images, which must not be "
    "written into equipment. Download Process Stop!\n";

// A number the virtual target's summary gives after `label`; -1 when absent.
int SummaryNumber(const std::string& summary, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(summary, m, std::regex(label + " ([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

// The answers of a JSON result as "question=answer" texts, in order.
std::vector<std::string> Answers(const nlohmann::json& result) {
  std::vector<std::string> list;
  for (const auto& a : result.at("answers"))
    list.push_back(a.at("question").get<std::string>() + "=" +
                   a.at("answer").get<std::string>());
  return list;
}

struct ConsentCase {
  const char* name;
  std::vector<std::string> target;  // the virtual target's options
  std::vector<std::string> flash;   // program's options beyond the file
  const char* consent;              // QUORVEL_TEST_BOOTLOADERS; null: unset
  int exit;
  std::vector<std::string> answers;
  std::vector<std::string> errHas;   // on standard error
  std::vector<std::string> errLacks;
  bool rowsWritten;  // the target took program rows
  int restarts;      // restart bytes the target took; -1: not checked
  int bootAfter;     // the target's bootloader version afterwards
};

void PrintTo(const ConsentCase& c, std::ostream* os) { *os << c.name; }

class ConsentTable : public ::testing::TestWithParam<ConsentCase> {
 protected:
  TempDir dir_;
  VtargetProcess target_;
};

TEST_P(ConsentTable, WritesOnlyWhatWasConsentedTo) {
  const ConsentCase& c = GetParam();
  std::vector<std::string> vt = {"--reset-delay", "300"};
  vt.insert(vt.end(), c.target.begin(), c.target.end());
  const std::string pty = target_.Start(dir_.Path(), vt);
  ASSERT_FALSE(pty.empty());

  std::vector<std::string> argv = {QV_FLASH_EXE, "program", kPicBin,
                                   "--json", "--log",
                                   dir_.Path() + "/ProcssLog.log", "--port",
                                   "COM4"};
  argv.insert(argv.end(), c.flash.begin(), c.flash.end());
  std::vector<std::string> env = {"QUORVEL_COM4=" + pty};
  if (c.consent != nullptr)
    env.push_back(std::string("QUORVEL_TEST_BOOTLOADERS=") + c.consent);
  const std::string out = dir_.Path() + "/out", err = dir_.Path() + "/err";
  // The tests run with the consent set (ctest): each case sets its own.
  const int status = WaitExit(SpawnProcess(
      argv, env, "/dev/null", out, err,
      [] { unsetenv("QUORVEL_TEST_BOOTLOADERS"); }));
  target_.Stop();
  const std::string errText = ReadFile(err);
  EXPECT_EQ(status, c.exit) << errText;

  const nlohmann::json result = nlohmann::json::parse(ReadFile(out));
  EXPECT_EQ(Answers(result), c.answers);
  for (const std::string& text : c.errHas)
    EXPECT_NE(errText.find(text), std::string::npos) << text << "\n" << errText;
  for (const std::string& text : c.errLacks)
    EXPECT_EQ(errText.find(text), std::string::npos) << text << "\n" << errText;

  const std::string summary = target_.Summary();
  const int rows = SummaryNumber(summary, "rows written: program");
  if (c.rowsWritten) {
    EXPECT_GT(rows, 0) << summary;
  } else {
    EXPECT_EQ(rows, 0) << summary;
    EXPECT_EQ(result.at("rows_written"), 0);
  }
  if (c.restarts >= 0) {
    EXPECT_EQ(SummaryNumber(summary, "restarts"), c.restarts) << summary;
  }
  EXPECT_EQ(SummaryNumber(summary, "boot version"), c.bootAfter) << summary;
}

const std::string kUseForce = ": use --force to write it anyway\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsentTable,
    ::testing::Values(
        // The test images go into no unit without the variable: refused
        // after the handshake, the unit restarted, the way to real images
        // told.
        ConsentCase{"test_images_without_consent", {"--boot-version", "2000"},
                    {"--yes"}, nullptr, 1, {},
                    {kTestImagesLine, kTestImagesBox,
                     "[Message] : Restart Command Send. \n",
                     "-DQV_BOOTLOADER_IMAGES="},
                    {"[Message] : BootLoader Firmware Download \n"},
                    false, 1, 2000},
        ConsentCase{"test_images_other_value", {"--boot-version", "2000"},
                    {"--yes"}, "yes", 1, {}, {kTestImagesLine}, {}, false, 1,
                    2000},
        ConsentCase{"test_images_with_consent", {"--boot-version", "2000"},
                    {"--yes"}, "1", 0, {},
                    {"[Message] : Boot Loader Download Complete \n",
                     "[Message] : Successfully Done !!\n"},
                    {kTestImagesLine}, true, 2, 2500},
        // Another product's firmware: --yes does not answer the question.
        ConsentCase{"product_mismatch_yes", {"--product", "13600"}, {"--yes"},
                    "1", 1, {"product_code=refused"},
                    {"[Product Code] Product code error. \n",
                     "Equipment product code : 13600 \n  Firmware product "
                     "code : 13500",
                     "[Yes/No] No (--yes does not answer this question)" +
                         kUseForce,
                     "[Message] : Product Code Mismatch. Download Process "
                     "Stop! \n"},
                    {}, false, -1, 2500},
        ConsentCase{"product_mismatch_force", {"--product", "13600"},
                    {"--yes", "--force"}, "1", 0, {"product_code=forced"},
                    {"[Yes/No] Yes (--force)\n",
                     "[Message] : Product Code Mismatch. \n",
                     "[Message] : Successfully Done !!\n"},
                    {}, true, 1, 2500},
        ConsentCase{"product_mismatch_no", {"--product", "13600"}, {"--no"},
                    "1", 1, {"product_code=no"}, {"[Yes/No] No (--no)\n"}, {},
                    false, -1, 2500},
        // --yes still answers the older-version question.
        ConsentCase{"older_version_yes", {"--app-version", "2600"}, {"--yes"},
                    "1", 0, {"app_version=yes"},
                    {"[Yes/No] Yes (--yes)\n",
                     "[Message] : Successfully Done !!\n"},
                    {}, true, 1, 2500},
        // A unit that does not tell its product gets no bootloader unasked.
        ConsentCase{"unknown_product_yes", {"--no-version"}, {"--yes"}, "1",
                    1, {"unknown_product_bootloader=refused"},
                    {"[BootLoader] The equipment did not report its product "
                     "code. \n",
                     "[Yes/No] No (--yes does not answer this question)" +
                         kUseForce,
                     "[Message] : BootLoader Not Written: Equipment Product "
                     "Unknown. Download Process Stop! \n",
                     "[Message] : Restart Command Send. \n"},
                    {"[Message] : BootLoader Firmware Download \n"}, false,
                    1, 2500},
        // With --force the bootloader is written; the unit still tells no
        // versions afterwards, so the job gives up after its second pass.
        ConsentCase{"unknown_product_force", {"--no-version"},
                    {"--yes", "--force"}, "1", 1,
                    {"unknown_product_bootloader=forced",
                     "unknown_product_bootloader=forced"},
                    {"[Message] : BootLoader Firmware Download \n",
                     "[Error] : BootLoader Update Fail. Download Process "
                     "Stop! \n"},
                    {}, true, 2, 2500}),
    [](const ::testing::TestParamInfo<ConsentCase>& info) {
      return std::string(info.param.name);
    });

// A tray answers the product question only with --force, for every unit.
TEST(ConsentTray, ProductMismatchNeedsForceInTheTray) {
  struct Case {
    std::vector<std::string> flash;
    int exit;
    const char* outcome;
    const char* answer;
  };
  for (const Case& c : {Case{{"--yes"}, 1, "failed", "product_code=refused"},
                        Case{{"--yes", "--force"}, 0, "programmed",
                             "product_code=forced"}}) {
    SCOPED_TRACE(c.flash.size() == 1 ? "--yes" : "--yes --force");
    TempDir dir;
    std::vector<std::unique_ptr<VtargetProcess>> targets;
    std::vector<std::string> env;
    for (int i = 0; i < 2; ++i) {
      const std::string sub = dir.Path() + "/unit" + std::to_string(i);
      std::filesystem::create_directory(sub);
      targets.push_back(std::make_unique<VtargetProcess>());
      const std::string pty = targets.back()->Start(
          sub, {"--reset-delay", "300", "--product", "13600"});
      ASSERT_FALSE(pty.empty());
      env.push_back("QUORVEL_COM" + std::to_string(5 + i) + "=" + pty);
    }
    std::vector<std::string> argv = {QV_FLASH_EXE, "program", kPicBin,
                                     "--ports", "COM5,COM6", "--json",
                                     "--log", dir.Path() + "/ProcssLog.log"};
    argv.insert(argv.end(), c.flash.begin(), c.flash.end());
    const std::string out = dir.Path() + "/out", err = dir.Path() + "/err";
    EXPECT_EQ(WaitExit(SpawnProcess(argv, env, "/dev/null", out, err)), c.exit)
        << ReadFile(err);
    for (auto& t : targets) t->Stop();
    const nlohmann::json results = nlohmann::json::parse(ReadFile(out));
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
      EXPECT_EQ(r.at("outcome"), c.outcome);
      EXPECT_EQ(Answers(r), std::vector<std::string>{c.answer});
    }
    for (auto& t : targets) {
      const int rows = SummaryNumber(t->Summary(), "rows written: program");
      if (c.exit == 0) {
        EXPECT_GT(rows, 0);
      } else {
        EXPECT_EQ(rows, 0);
      }
    }
    if (c.exit != 0) {
      const std::string errText = ReadFile(err);
      EXPECT_NE(errText.find("COM5: [Yes/No] No (--yes does not answer this "
                             "question)" + kUseForce),
                std::string::npos)
          << errText;
    }
  }
}

}  // namespace
