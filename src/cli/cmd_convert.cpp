// quorvel-flash convert IN OUT: turns HEX text into a "*.bin" firmware file
// and back. The key stream is XORed in, so the same operation undoes itself.
// OUT "-" is standard output; an OUT that is a symbolic link is written
// through to the file it names; an existing OUT that is not a regular file
// (a device, a FIFO, a folder) is never replaced.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/file_checks.h"
#include "cli/options.h"
#include "download/firmware_file.h"

namespace {

struct Args {
  std::string in, out;
};

int RunConvert(const Args& args) {
  // OUT first: one that must not be replaced is refused before IN is read.
  const bool toStdout = args.out == "-";
  OutputTarget target;
  if (!toStdout) {
    if (const int status = ResolveOutput(args.out, target); status != 0) {
      return status;
    }
  }
  std::vector<uint8_t> data;
  if (!ReadInput(args.in.c_str(), data)) return 1;
  ScrambleBytes(data.data(), data.data(), data.size());
  if (toStdout) {
    // The bytes are the output: the summary goes to standard error.
    if (!WriteStandardOutput(data)) {
      std::fprintf(stderr,
                   "quorvel-flash: cannot write to standard output: %s\n",
                   std::strerror(errno));
      return 1;
    }
    std::fprintf(stderr, "%s -> standard output: %zu bytes converted\n",
                 args.in.c_str(), data.size());
    return 0;
  }
  if (!WriteOutput(target, data)) return 1;
  std::printf("%s -> %s: %zu bytes converted\n", args.in.c_str(),
              args.out.c_str(), data.size());
  return 0;
}

}  // namespace

Subcommand AddConvertCommand(CLI::App& app) {
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "convert", "scramble / descramble a firmware file");
  cmd->add_option("IN", args->in, "the file to read")
      ->required()
      ->check(NotEmpty());
  cmd->add_option("OUT", args->out,
                  "the file to write, whole or not at all (may be IN;\n"
                  "- for standard output; a link is written through)")
      ->required()
      ->check(NotEmpty());
  return {cmd, [args] { return RunConvert(*args); }};
}
