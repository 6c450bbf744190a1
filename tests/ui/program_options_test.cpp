// quorvel-fwupdate's own options, answered before Qt starts: with no
// display at all, and Qt told to use X11 (which ends the program without
// one), --version and --help print on standard output and exit 0.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "child_process.h"
#include "files.h"
#include "temp_dir.h"
#include "version.h"

namespace {

// Runs the program with `args` and no display.
int RunWithoutDisplay(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QV_FWUPDATE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return WaitExit(SpawnProcess(argv, {"QT_QPA_PLATFORM=xcb"}, "/dev/null",
                               dir.Path() + "/out", dir.Path() + "/err", [] {
                                 unsetenv("DISPLAY");
                                 unsetenv("WAYLAND_DISPLAY");
                               }));
}

TEST(FwupdateOptions, VersionAndHelpNeedNoDisplay) {
  TempDir dir;
  EXPECT_EQ(RunWithoutDisplay(dir, {"--version"}), 0);
  EXPECT_EQ(ReadFile(dir.Path() + "/out"),
            "quorvel-fwupdate " + std::string(kQuorvelVersion) +
                " (test bootloader images)\n");
  EXPECT_EQ(ReadFile(dir.Path() + "/err"), "");

  EXPECT_EQ(RunWithoutDisplay(dir, {"--help"}), 0);
  const std::string help = ReadFile(dir.Path() + "/out");
  EXPECT_EQ(help.rfind("The desktop program", 0), 0u) << help;
  EXPECT_NE(help.find("--version"), std::string::npos) << help;
  EXPECT_EQ(ReadFile(dir.Path() + "/err"), "");

  // Without them the program starts Qt, which finds no display: the two
  // above were answered without it.
  EXPECT_NE(RunWithoutDisplay(dir, {}), 0);
  EXPECT_EQ(ReadFile(dir.Path() + "/out"), "");
}

}  // namespace
