// quorvel-flash ports: the serial ports present, one line each:
// "COM<n>  <device path>  <description>" ("-" for a port without a number),
// or with --json one array of objects.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/json_out.h"
#include "cli/terminal.h"
#include "serial/port_list.h"

namespace {

// [{"port": "COM1" or null, "port_number": 1 or 0, "device", "description"}]
int PrintPortsJson(const std::vector<PresentPort>& ports) {
  // The array is built by hand so that each object sits on its own line, indented two spaces after
  // the bracket.
  std::string text = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    const PresentPort& p = ports[i];
    JsonObject o;
    if (p.portNumber > 0) {
      o.Str("port", "COM" + std::to_string(p.portNumber));
    } else {
      o.Null("port");
    }
    o.Num("port_number", p.portNumber)
        .Str("device", p.devicePath)
        .Str("description", p.description);
    // Trailing newlines are dropped so the separator added below alone decides where each line
    // breaks.
    std::string one = o.Text(2);
    while (!one.empty() && one.back() == '\n') one.pop_back();
    text += (i == 0 ? "\n  " : ",\n  ") + one;
  }
  // Two ports give "[\n  {…},\n  {…}\n]\n"; no ports give "[]\n".
  text += ports.empty() ? "]\n" : "\n]\n";
  return WriteJsonResult("ports", text, 0);
}

int RunPorts(bool json) {
  const std::vector<PresentPort> ports = ListPresentPorts();
  // With --json an empty list still prints, as "[]", rather than the plain-text notice.
  if (json) return PrintPortsJson(ports);
  if (ports.empty()) {
    std::puts("No serial ports present.");
    return 0;
  }
  for (const PresentPort& p : ports) {
    // The same rule as the JSON: a number of zero or less shows as "-".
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
  // Held by a shared pointer so the bound flag outlives this function; the run lambda reads it
  // only after the whole line is parsed.
  auto json = std::make_shared<bool>(false);
  cmd->add_flag("--json", *json,
                "one JSON array on standard output: port (\"COM1\", or\n"
                "null), port_number (0: none), device, description");
  cmd->footer(
      std::string(
          "Lists the serial ports present: port number, device, description.\n") +
      HelpWords().portOverride);
  return {cmd, [json] { return RunPorts(*json); }};
}
