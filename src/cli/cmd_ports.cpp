// quorvel-flash ports: the serial ports present, one line each:
// "COM<n>  <device path>  <description>" ("-" for a port without a number).
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "serial/port_list.h"

namespace {

int RunPorts() {
  const std::vector<PresentPort> ports = ListPresentPorts();
  if (ports.empty()) {
    std::puts("No serial ports present.");
    return 0;
  }
  for (const PresentPort& p : ports) {
    const std::string port =
        p.portNumber > 0 ? "COM" + std::to_string(p.portNumber) : "-";
    std::printf("%s  %s  %s\n", port.c_str(), p.devicePath.c_str(),
                p.description.c_str());
  }
  return 0;
}

}  // namespace

Subcommand AddPortsCommand(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand("ports", "list the serial ports present");
  cmd->footer(
      "Lists the serial ports present: port number, device, description.\n"
      "QUORVEL_COM<n>=/dev/... names the device of port n.");
  return {cmd, [] { return RunPorts(); }};
}
