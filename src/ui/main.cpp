// quorvel-fwupdate: the desktop firmware update utility.
#include <CLI/CLI.hpp>

#include <QApplication>
#include <cstdio>
#include <string>

#include "download/bootloader_update.h"
#include "output/std_streams.h"
#include "ui/quorvel_app.h"
#include "version.h"

int main(int argc, char** argv) {
  OpenStandardStreams();
  // --version and --help are answered before Qt starts, so they need no
  // display. The program has no options of its own beyond them: every
  // other argument is left to QApplication, which takes its own
  // (-platform, -style, ...); hence CLI11 with extras allowed rather than
  // Qt's parser, which needs the application (and so a display) first.
  CLI::App options("The desktop program of the firmware update utility.",
                   "quorvel-fwupdate");
  options.set_version_flag("--version",
                           std::string("quorvel-fwupdate ") + kQuorvelVersion +
                               (BootImagesAreTest()
                                    ? " (test bootloader images)"
                                    : ""),
                           "Print the release number and exit");
  options.allow_extras();
  try {
    options.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return options.exit(e);  // help, version
    std::fprintf(stderr, "quorvel-fwupdate: %s; see --help\n", e.what());
    return 2;
  }
  QApplication app(argc, argv);
  CQuorvelApp theApp;
  return theApp.InitInstance(app);
}
