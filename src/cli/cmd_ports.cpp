// quorvel-flash ports: the serial ports present, one line each:
// "COM<n>  <device path>  <description>" ("-" for a port without a number).
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "serial/port_list.h"

int RunPorts(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
      std::puts("usage: quorvel-flash ports\n"
                "Lists the serial ports present: port number, device, "
                "description.\n"
                "QUORVEL_COM<n>=/dev/... names the device of port n.");
      return 0;
    }
    std::fprintf(stderr, "quorvel-flash ports: unexpected argument '%s'\n",
                 argv[1]);
    return 2;
  }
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
