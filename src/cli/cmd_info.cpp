// Placeholder: replaced by the real subcommand.
#include <cstdio>
#include "cli/commands.h"
int RunInfo(int, char**) {
  std::fputs("quorvel-flash: 'info' is not built yet\n", stderr);
  return 1;
}
