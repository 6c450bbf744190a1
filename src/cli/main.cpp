// quorvel-flash: the command-line front end of the firmware update utility.
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "output/std_streams.h"

namespace {

void Usage(std::FILE* out) {
  std::fputs(
      "usage: quorvel-flash <command> [arguments]\n"
      "\n"
      "commands:\n"
      "  program FIRMWARE [--port COM4|4|/dev/...] [--baud 115200]\n"
      "          [--interface 0|1] [--yes|--no] [--log PATH]\n"
      "          [--trace-rows FILE] [--verify] [--json]\n"
      "                                    write a firmware file into the target\n"
      "  identify [--port COM4|4|/dev/...] [--baud 115200] [--interface 0|1]\n"
      "          [--log PATH] [--json]     ask the target what it is and runs,\n"
      "                                    writing nothing\n"
      "  info FILE [--family pic|sam] [--product-address A]\n"
      "          [--version-address A] [--json]\n"
      "                                    show what the job reads from a file\n"
      "  convert IN OUT                    scramble / descramble a firmware file\n"
      "  ports                             list the serial ports present\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "-h") == 0 || std::strcmp(cmd, "--help") == 0 ||
      std::strcmp(cmd, "help") == 0) {
    Usage(stdout);
    return 0;
  }
  // Each subcommand sees its own name as argv[0].
  if (std::strcmp(cmd, "convert") == 0) return RunConvert(argc - 1, argv + 1);
  if (std::strcmp(cmd, "info") == 0) return RunInfo(argc - 1, argv + 1);
  if (std::strcmp(cmd, "program") == 0) return RunProgram(argc - 1, argv + 1);
  if (std::strcmp(cmd, "ports") == 0) return RunPorts(argc - 1, argv + 1);
  if (std::strcmp(cmd, "identify") == 0) return RunIdentify(argc - 1, argv + 1);
  std::fprintf(stderr, "quorvel-flash: unknown command '%s'\n\n", cmd);
  Usage(stderr);
  return 2;
}
