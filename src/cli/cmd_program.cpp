// Placeholder: replaced by the real subcommand.
#include <cstdio>
#include "cli/commands.h"
int RunProgram(int, char**) {
  std::fputs("quorvel-flash: 'program' is not built yet\n", stderr);
  return 1;
}
