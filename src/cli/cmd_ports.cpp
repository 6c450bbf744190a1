// Placeholder: replaced by the real subcommand.
#include <cstdio>
#include "cli/commands.h"
int RunPorts(int, char**) {
  std::fputs("quorvel-flash: 'ports' is not built yet\n", stderr);
  return 1;
}
