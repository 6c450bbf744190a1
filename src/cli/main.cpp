// quorvel-flash: the command-line front end of the firmware update utility.
// One CLI::App holds the subcommands; each adds its own options
// (commands.h). Help and --version go to standard output (exit 0); every
// usage error is one line on standard error (exit 2).
#include <CLI/CLI.hpp>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "output/std_streams.h"
#include "version.h"

int main(int argc, char** argv) {
  OpenStandardStreams();
  CLI::App app("The command line of the firmware update utility.",
               "quorvel-flash");
  app.set_version_flag("--version",
                       std::string("quorvel-flash ") + kQuorvelVersion +
                           BootImagesRemark(),
                       "Print the release number and exit");
  // "/path" is a file, never an option: CLI11 built for Windows would take
  // "/x" for the option x. Set before the subcommands, which inherit it.
  app.allow_windows_style_options(false);
  // Room for the option names, and the descriptions within 80 columns.
  app.get_formatter()->column_width(24);
  // An option given twice takes its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // "--yes=no" is no way to say --no.
  app.option_defaults()->disable_flag_override();
  app.require_subcommand(0, 1);
  const std::vector<Subcommand> commands = {
      AddProgramCommand(app), AddIdentifyCommand(app), AddInfoCommand(app),
      AddConvertCommand(app), AddPortsCommand(app)};
  // After the subcommands, which would inherit it.
  app.footer("Each command's options: quorvel-flash COMMAND --help");

  // "help" is a command word too, as --help.
  if (argc >= 2 && std::strcmp(argv[1], "help") == 0) {
    std::cout << app.help();
    return 0;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // help, version
    const std::vector<CLI::App*> named = app.get_subcommands();
    if (!named.empty()) return ParseErrorLine(named.back()->get_name(), *named.back(), e);
    // Before a command: the first word that is no option names it.
    for (int i = 1; i < argc; ++i) {
      if (argv[i][0] != '-')
        return UsageError("", std::string("unknown command '") + argv[i] + "'");
    }
    return ParseErrorLine("", app, e);
  }
  for (const Subcommand& c : commands)
    if (c.app->parsed()) return c.run();
  return UsageError("", "no command given (program, identify, info, convert, "
                        "ports)");
}
