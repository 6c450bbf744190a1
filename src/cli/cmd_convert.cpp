// Placeholder: replaced by the real subcommand.
#include <cstdio>
#include "cli/commands.h"
int RunConvert(int, char**) {
  std::fputs("quorvel-flash: 'convert' is not built yet\n", stderr);
  return 1;
}
