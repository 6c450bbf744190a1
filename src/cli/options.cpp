#include "cli/options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cli/default_port.h"
#include "download/bootloader_update.h"
#include "download/download_job.h"
#include "serial/port_list.h"

namespace {

// The parser's message as one line in the program's own voice: line breaks
// become spaces, and a sentence's first word starts in lower case ("Value
// 0 not in ..." reads "value 0 not in ...", "FIRMWARE" stays).
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const bool wordStart = i == 0 || (i >= 2 && text.compare(i - 2, 2, ": ") == 0);
    const auto up = [&](size_t k) {
      return std::isupper(static_cast<unsigned char>(text[k])) != 0;
    };
    if (wordStart && up(i) && !up(i + 1))
      text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  return text;
}

// The rates the "Baud Rate" list offers, as "1200 2400 ... 115200".
std::string RateList() {
  std::string list;
  for (int k = 0; BaudRateForIndex(k) != 0; ++k) {
    if (k > 0) list += ' ';
    list += std::to_string(BaudRateForIndex(k));
  }
  return list;
}

}  // namespace

int UsageError(const std::string& command, const std::string& why) {
  const std::string who =
      command.empty() ? "quorvel-flash" : "quorvel-flash " + command;
  std::fprintf(stderr, "%s: %s; see --help\n", who.c_str(), why.c_str());
  return 2;
}

namespace {

// The option a parser error is about: CLI11 names it first in its message
// ("json", "--port:"), as the long name without its dashes for a flag.
const CLI::Option* NamedOption(const CLI::App& app, const std::string& text) {
  const std::string name = text.substr(0, text.find_first_of(" :"));
  for (const std::string& n : {name, "--" + name, "-" + name}) {
    if (const CLI::Option* o = app.get_option_no_throw(n)) return o;
  }
  return nullptr;
}

// The option as the operator types it: its long name, else its name.
std::string OptionName(const CLI::Option& option) {
  const auto& longNames = option.get_lnames();
  return longNames.empty() ? option.get_name() : "--" + longNames.front();
}

}  // namespace

int ParseErrorLine(const std::string& command, const CLI::App& app,
                   const CLI::ParseError& error) {
  // A wrong number of values is said plainly, from the option it concerns:
  // a flag takes none ("--yes=1"), an option needs its value ("--baud" at
  // the end of the line). Every other error is the parser's message on one
  // line.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    if (const CLI::Option* option = NamedOption(app, error.what())) {
      const std::string name = OptionName(*option);
      return UsageError(command, option->get_expected_min() == 0
                                     ? name + " takes no value"
                                     : name + " needs a value (" +
                                           option->get_type_name() + ")");
    }
  }
  return UsageError(command, OneLine(error.what()));
}

CLI::Validator BaudRate() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const long rate = std::strtol(text.c_str(), &end, 10);
        const bool number = !text.empty() && errno == 0 && *end == '\0';
        for (int k = 0; number && BaudRateForIndex(k) != 0; ++k) {
          if (BaudRateForIndex(k) == rate) {
            // Decimal as written: the conversion to a number that follows
            // would take a leading 0 for octal.
            text = std::to_string(rate);
            return {};
          }
        }
        return "unsupported baud rate '" + text + "' (" + RateList() + ")";
      },
      "");
}

CLI::Validator NotEmpty() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return text.empty() ? "must not be empty" : "";
      },
      "");
}

void AddLineOptions(CLI::App& command, int& baud, int& signalType) {
  command
      .add_option("-b,--baud", baud, RateList() + ";\ndefault 115200")
      ->type_name("RATE")
      ->check(BaudRate());
  command
      .add_option("--interface", signalType,
                  "0: 1:Tx 2:Rx 3:Gnd (Built-in USB), 1: 1:Signal 2:Vcc\n"
                  "3:Gnd; default 0")
      ->type_name("0|1")
      ->check(CLI::IsMember({"0", "1"}).description(""));
}

bool TestBootloadersConsented() {
  const char* value = std::getenv("QUORVEL_TEST_BOOTLOADERS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string TestBootloadersHint(const std::string& command) {
  return "quorvel-flash " + command +
         ": this build carries test bootloader images (placeholders without "
         "a working bootloader). Build with the real images: cmake "
         "-DQV_BOOTLOADER_IMAGES=<folder of <resource id>.hex> (see "
         "docs/bootloader-images.md). Against the virtual target only, "
         "QUORVEL_TEST_BOOTLOADERS=1 lets the test images be written.\n";
}

std::string BootImagesRemark() {
  return BootImagesAreTest() ? " (test bootloader images)" : "";
}

bool ResolveJobPort(const std::string& command, const std::string& given,
                    PortArgument& port) {
  std::string text = given;
  if (text.empty()) {
    const DefaultPortChoice choice = ChooseDefaultPort(ListPresentPorts());
    if (!choice.chosen) {
      UsageError(command, choice.text);
      return false;
    }
    std::fprintf(stderr, "quorvel-flash %s: %s\n", command.c_str(),
                 choice.text.c_str());
    text = choice.devicePath;
  }
  const std::optional<PortArgument> resolved = ResolvePortArgument(text);
  if (!resolved) {
    UsageError(command, "no such port '" + text +
                            "' (COM1..COM15, a number, a device path or name)");
    return false;
  }
  port = *resolved;
  return true;
}

std::string MissingPortHint() {
  return "hint: 'quorvel-flash ports' lists the serial ports; --port takes "
         "COM<n>, <n>, a device path, a device name (ttyUSB0) or "
         "rfc2217://HOST:PORT, and QUORVEL_COM<n> maps port n to a "
         "device.\n";
}

std::string PortOpenFailText(const std::string& devicePath,
                             const std::string& reason) {
  return reason.empty() ? "cannot open the port " + devicePath : reason;
}
