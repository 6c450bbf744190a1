// The command line of quorvel-vtarget, parsed with CLI11: typed options with
// range checks and a generated --help. Usage errors come back as one line;
// the program adds its name and the pointer to --help.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "options.h"
#include "version.h"

namespace vtarget {
namespace {

// A whole number as the command line writes it: decimal, 0x.. hex or 0..
// octal, no sign. "" when it is one in [min, max], else the reason.
std::string CheckWhole(const std::string& text, unsigned long long min,
                       unsigned long long max) {
  // strtoull sets errno only on overflow and never clears it, so a stale ERANGE from earlier code
  // would otherwise reject a good value.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the radix from the prefix. "08" therefore stops at the 8, leaves *end on it and
  // reads as no whole number.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // A number needs at least one digit read and nothing after it, so "", "0x" and "12ms" all fail
  // here.
  const bool number = !text.empty() && end != text.c_str() && *end == '\0';
  // strtoull accepts a leading plus, but the command line does not, so "+5" reads as no number.
  if (!number || text[0] == '+')
    return "value " + text + " is not a whole number";
  // strtoull negates a leading minus instead of failing, so "-1" becomes a huge value and is
  // reported as out of range. So is anything past min..max or past unsigned long long. With max
  // 0xFFFF, "0x10000" is 65536 and gives "value 0x10000 not in range [0 - 65535]", with the bounds
  // always in decimal.
  if (text[0] == '-' || errno == ERANGE || v < min || v > max)
    return "value " + text + " not in range [" + std::to_string(min) + " - " +
           std::to_string(max) + "]";
  // CLI11 takes an empty reason as success.
  return "";
}

// A whole number in [min, max] (CLI11 puts the option's name before the
// reason). Its description stays empty: the help text gives the ranges.
CLI::Validator Whole(unsigned long long min, unsigned long long max) {
  // Each call builds a fresh validator that holds its own min and max, so options with different
  // ranges never share one.
  return CLI::Validator(
      [min, max](std::string& text) { return CheckWhole(text, min, max); },
      "");
}

// A probability: a real number in [0, 1].
CLI::Validator Probability() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // strtod also takes exponents and hex forms, so "5e-1" and "0x.8" both read as 0.5.
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || end == text.c_str() || *end != '\0')
          return "value " + text + " is not a number";
        // The test is negated so that NaN, for which every comparison is false, also gets the
        // range message; "nan" passes the number test above.
        if (!(v >= 0.0 && v <= 1.0))
          return "value " + text + " not in range [0 - 1]";
        return "";
      },
      "");
}

// The highest address a version address may name: the PIC family's
// program counter, and so every unit address, has 24 bits.
constexpr unsigned long long kMaxAddress = 0xFFFFFF;

// "P,A,X": three addresses, each within 24 bits.
bool ParseAddresses(const std::string& text, uint32_t (&v)[3]) {
  // `from` walks the text one part at a time. Each part is cut at the next comma, and the last
  // part runs to the end.
  size_t from = 0;
  for (int k = 0; k < 3; ++k) {
    const size_t comma = text.find(',', from);
    const std::string part = text.substr(
        from, comma == std::string::npos ? std::string::npos : comma - from);
    // The second test needs a comma after the first two parts and none after the third. "1,2"
    // fails at k = 1 and "1,2,3,4" at k = 2, while an empty part as in "1,,3" fails CheckWhole.
    if (!CheckWhole(part, 0, kMaxAddress).empty() ||
        (k < 2) == (comma == std::string::npos))
      return false;
    // CheckWhole has just accepted this part with the same base-0 rule, so the value fits in 24
    // bits. On an early return, v may be partly written.
    v[k] = static_cast<uint32_t>(std::strtoull(part.c_str(), nullptr, 0));
    from = comma + 1;
  }
  return true;
}

// "N[:K]": the row (from 1) and how often it is refused (from 1, default
// 1); a row refused no times would be no fault at all.
bool ParseNackRow(const std::string& text, int& row, int& times) {
  // Without a colon, substr(0, npos) takes the whole text and K defaults to "1": "7" refuses row 7
  // once and "7:3" refuses it three times. "7:" leaves K empty and "7:3:1" makes K "3:1", and both
  // are refused.
  const size_t colon = text.find(':');
  const std::string first = text.substr(0, colon);
  const std::string second =
      colon == std::string::npos ? "1" : text.substr(colon + 1);
  if (!CheckWhole(first, 1, 0x7FFFFFFF).empty() ||
      !CheckWhole(second, 1, 0x7FFFFFFF).empty())
    return false;
  // Both values are at most 0x7FFFFFFF, so the casts to int keep them whole.
  row = static_cast<int>(std::strtoull(first.c_str(), nullptr, 0));
  times = static_cast<int>(std::strtoull(second.c_str(), nullptr, 0));
  return true;
}

// A request with a reply of its own, its byte in hex as the protocol
// writes it (0x optional): 09, 10, 11 or 02.
bool ReplyRequest(const std::string& text, uint8_t& request) {
  // The request is always read as hex, so "10" means 0x10, not ten.
  std::string digits = text;
  if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0)
    digits = digits.substr(2);
  // One or two hex digits must follow the optional prefix: "9" reads as 0x09, while "0x" alone or
  // "009" fails.
  if (digits.empty() || digits.size() > 2 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  const unsigned long v = std::strtoul(digits.c_str(), nullptr, 16);
  // Only the four requests listed above pass; 0x08, for one, is refused.
  if (v != 0x09 && v != 0x10 && v != 0x11 && v != 0x02) return false;
  request = static_cast<uint8_t>(v);
  return true;
}

// "REQ[:N]": the request (see ReplyRequest) and how often (default 1).
bool ParseStray(const std::string& text, uint8_t& request, int& times) {
  // As in ParseNackRow, a missing colon sends the whole text to ReplyRequest and N defaults to 1.
  // "0x10:3" puts the stray byte before the first three replies to 0x10.
  const size_t colon = text.find(':');
  const std::string second =
      colon == std::string::npos ? "1" : text.substr(colon + 1);
  if (!ReplyRequest(text.substr(0, colon), request) ||
      !CheckWhole(second, 1, 0x7FFFFFFF).empty())
    return false;
  times = static_cast<int>(std::strtoull(second.c_str(), nullptr, 0));
  return true;
}

// "REQ:MS": the request and the delay, 1 .. 60000 ms.
bool ParseLate(const std::string& text, uint8_t& request, uint32_t& ms) {
  // Unlike the other pairs, the delay has no default, so a bare request is refused.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string second = text.substr(colon + 1);
  if (!ReplyRequest(text.substr(0, colon), request) ||
      !CheckWhole(second, 1, 60'000).empty())
    return false;
  // The value is at most 60000, so it fits uint32_t.
  ms = static_cast<uint32_t>(std::strtoull(second.c_str(), nullptr, 0));
  return true;
}

// Every option of the program, bound to `o`. Options given twice take the
// last value; --addresses and --no-addresses act in the order given.
void Describe(CLI::App& app, Options& o) {
  app.description(
      "Plays the equipment's bootloader on a pseudo-terminal and prints the\n"
      "slave's path (one line). Point the host at it, e.g.\n"
      "QUORVEL_COM4=<path> quorvel-flash program FILE.bin\n");
  app.footer("A summary goes to standard error on exit (SIGINT / SIGTERM too).");
  // Option names and value types get 29 columns in --help before the descriptions start.
  app.get_formatter()->column_width(29);
  // This is set before any option is added so that it reaches every option below.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", VersionText(), "print the release and exit");

  // The helper is generic over the field, so it binds the uint16_t, uint32_t and int fields alike.
  // Whole checks the text against min..max before CLI11 converts it, which keeps each value within
  // its field's type.
  const auto number = [&](const char* name, auto& field,
                          unsigned long long min, unsigned long long max,
                          const char* type, const std::string& help) {
    return app.add_option(name, field, help)->type_name(type)->check(
        Whole(min, max));
  };
  // ParseOptions turns any "--flag=value" into its own error before CLI11 sees the line.
  const auto flag = [&](const char* name, bool& field, const std::string& help) {
    return app.add_flag(name, field, help)->disable_flag_override();
  };

  // group() keeps its own copy of the name, so reassigning this string later moves only the
  // options added after that.
  std::string group = "Target";
  // The validator below rejects an unknown name before the callback runs, so the callback can
  // ignore SelectDevice's result.
  app.add_option_function<std::string>(
         "--device", [&o](const std::string& name) { SelectDevice(o, name); },
         "device-table name (default dsPIC33FJ256GP710;\n"
         "S3F828B / S3F84ZB play the S3F8 family)")
      ->type_name("NAME")
      ->check(CLI::Validator(
          [](std::string& name) -> std::string {
            if (FindDeviceByName(name) == nullptr)
              return "unknown device " + name;
            return "";
          },
          ""))
      ->group(group);
  number("--product", o.productCode, 0, 0xFFFF, "N",
         "product code (default 13500)")->group(group);
  number("--app-version", o.appVersion, 0, 0xFFFF, "N",
         "application version, thousandths\n(default 2400)")->group(group);
  number("--boot-version", o.bootVersion, 0, 0xFFFF, "N",
         "bootloader version, thousandths\n(default 2500)")->group(group);
  number("--version-flag", o.versionFlag, 0, 1, "0|1",
         "version flag (default 1)")->group(group);
  // trigger_on_parse runs the callback as soon as the option is read, not after the whole line. So
  // "--no-addresses --addresses 1,2,3" ends with replies on, while "--addresses 1,2,3
  // --no-addresses" ends with none and keeps the three addresses.
  app.add_option_function<std::string>(
         "--addresses",
         [&o](const std::string& text) {
           // The validator has already accepted this text, so ParseAddresses fills all three
           // entries.
           uint32_t v[3];
           ParseAddresses(text, v);
           o.productCodeAddress = v[0];
           o.appVersionAddress = v[1];
           o.auxAddress = v[2];
           o.answerAddresses = true;
         },
         "version addresses answered to 0x11, each at\nmost 0xFFFFFF "
         "(default 0xC00,0xC02,0xBFE)")
      ->type_name("P,A,X")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            uint32_t v[3];
            if (!ParseAddresses(text, v))
              return "value " + text +
                     " is not three addresses P,A,X within 0xFFFFFF";
            return "";
          },
          ""))
      ->trigger_on_parse()
      ->group(group);
  // This only clears the switch; the addresses keep whatever they last held.
  app.add_flag_callback("--no-addresses", [&o] { o.answerAddresses = false; },
                        "no reply to 0x11")
      ->disable_flag_override()
      ->trigger_on_parse()
      ->group(group);
  // The limit of 3,600,000 ms is one hour.
  number("--reset-delay", o.resetDelayMs, 0, 3'600'000, "MS",
         "preamble to 0x0A announcement (default 1000)")->group(group);
  flag("--no-reset", o.noReset,
       "never announce (a target that is not reset)")->group(group);
  flag("--echo", o.echo, "single wire: every host byte comes back")
      ->group(group);
  number("--echo-turnaround", o.echoTurnaroundMs, 0, 10'000, "MS",
         "with --echo, answers leave MS after the request\n(default 20)")
      ->group(group);
  // The two act in the order given, the last one winning.
  app.add_flag_callback("--baud-emulation", [&o] { o.baudEmulation = true; },
                        "bytes take 10 bits each at the host's rate\n"
                        "(the default)")
      ->disable_flag_override()
      ->trigger_on_parse()
      ->group(group);
  // The same order rule holds here: "--instant --baud-emulation" ends with emulation on.
  app.add_flag_callback("--instant", [&o] { o.baudEmulation = false; },
                        "answer at once, before a request could\n"
                        "have crossed the line")
      ->disable_flag_override()
      ->trigger_on_parse()
      ->group(group);
  number("--write-time", o.flashWriteMs, 0, 60'000, "MS",
         "flash write time per row with --baud-emulation\n(default 2)")
      ->group(group);

  // Options from here on go into the faults group; the ones above stay in "Target".
  group = "Faults (random ones repeatable with --seed N)";
  app.add_option_function<std::string>(
         "--nack-row",
         [&o](const std::string& text) {
           // This runs only after the validator below has accepted the text, so both fields get
           // set.
           ParseNackRow(text, o.faults.nackRow, o.faults.nackTimes);
         },
         "refuse the N-th row write K times (N, K from 1;\nK default 1)")
      ->type_name("N[:K]")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            int row = 0, times = 0;
            if (!ParseNackRow(text, row, times))
              return "value " + text + " is not N[:K] with N and K from 1";
            return "";
          },
          ""))
      ->group(group);
  // Probability checks the text, and CLI11 then converts it into the double field.
  app.add_option("--drop-ack", o.faults.dropAck,
                 "withhold an acknowledgement with probability P")
      ->type_name("P")->check(Probability())->group(group);
  app.add_option("--garbage-before-ack", o.faults.garbageBeforeAck,
                 "1..3 garbage bytes before an ACK, probability P")
      ->type_name("P")->check(Probability())->group(group);
  number("--split-replies", o.faults.splitReplyMs, 0, 60'000, "MS",
         "multi-byte replies in 2..4 pieces, MS apart")->group(group);
  app.add_option_function<std::string>(
         "--stray-byte",
         [&o](const std::string& text) {
           ParseStray(text, o.faults.strayRequest, o.faults.strayTimes);
         },
         "a stray 0x04 just before the reply to REQ (09,\n"
         "10, 11 or 02), for the first N of them (default 1)")
      ->type_name("REQ[:N]")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            uint8_t request = 0;
            int times = 0;
            if (!ParseStray(text, request, times))
              return "value " + text +
                     " is not REQ[:N] with REQ 0x09, 0x10, 0x11 or 0x02 "
                     "and N from 1";
            return "";
          },
          ""))
      ->group(group);
  app.add_option_function<std::string>(
         "--late-reply",
         [&o](const std::string& text) {
           ParseLate(text, o.faults.lateRequest, o.faults.lateReplyMs);
         },
         "replies to REQ (09, 10, 11 or 02) leave MS late,\n"
         "in 2..4 pieces MS apart")
      ->type_name("REQ:MS")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            uint8_t request = 0;
            uint32_t ms = 0;
            if (!ParseLate(text, request, ms))
              return "value " + text +
                     " is not REQ:MS with REQ 0x09, 0x10, 0x11 or 0x02 "
                     "and MS in [1 - 60000]";
            return "";
          },
          ""))
      ->group(group);
  number("--noise-before-announce", o.faults.noiseBeforeAnnounce, 0, 1000, "N",
         "N noise bytes half the reset delay before 0x0A")->group(group);
  flag("--unknown-id", o.faults.unknownId,
       "ID reply with a device ID no row has")->group(group);
  flag("--erased-reset-vector", o.faults.erasedResetVector,
       "PIC: no GOTO at address 0 (erased)")->group(group);
  flag("--no-version", o.faults.noVersionReply, "no reply to 0x10")
      ->group(group);
  // The bound keeps any value given below 1536, the full reply length named in the help.
  number("--short-read", o.faults.shortRead, 0, 1535, "N",
         "only N bytes (< 1536) for 0x02")->group(group);
  // Zero is allowed here, while the row options below start at 1 because they count rows from 1.
  number("--hang-up-after-rows", o.faults.hangUpAfterRows, 0, 0x7FFFFFFF, "N",
         "hang up at the write after N acknowledged rows")->group(group);
  number("--corrupt-row", o.faults.corruptRow, 1, 0x7FFFFFFF, "N",
         "store the N-th acknowledged row with one byte\n"
         "inverted (a PIC program row: d0 of its middle\n"
         "instruction) and acknowledge it")
      ->group(group);
  number("--stale-ack-row", o.faults.staleAckRow, 1, 0x7FFFFFFF, "N",
         "acknowledge the N-th row twice, 30 ms apart, and\n"
         "refuse the row write after it")->group(group);
  // The seed takes any 32-bit value.
  number("--seed", o.faults.seed, 0, 0xFFFFFFFFull, "N",
         "seed of the random faults (default 1)")->group(group);

  group = "Records";
  app.add_option("--link", o.linkPath, "also make PATH a symlink to the slave")
      ->type_name("PATH")->group(group);
  app.add_option("--dump", o.dumpPath,
                 "write the final memory as Intel HEX on exit\n"
                 "(a path that cannot be written is refused at start)")
      ->type_name("FILE")->group(group);
  app.add_option("--trace", o.tracePath,
                 "every byte each way, with times in ms")
      ->type_name("FILE")->group(group);
  flag("--detach", o.detach,
       "serve in the background once the pseudo-terminal\n"
       "and the link exist; print its pid, not the path")
      ->group(group);
  number("--exit-after-restarts", o.exitAfterRestarts, 0, 0x7FFFFFFF, "N",
         "exit after the N-th restart (0x08)")->group(group);
}

}  // namespace

// The row is copied into options, and the name is set only after the lookup succeeds, so an
// unknown name leaves options unchanged.
bool SelectDevice(Options& options, const std::string& name) {
  const DeviceEntry* row = FindDeviceByName(name);
  if (row == nullptr) return false;
  options.device = *row;
  options.deviceName = name;
  return true;
}

std::string UsageText() {
  // Describe needs fields to bind to. A scratch Options leaves every caller's values untouched
  // while only the help text is built.
  Options scratch;
  CLI::App app("", "quorvel-vtarget");
  Describe(app, scratch);
  return app.help();
}

std::string VersionText() {
  return std::string("quorvel-vtarget ") + kQuorvelVersion;
}

bool ParseOptions(int argc, char** argv, Options& options,
                  std::string& error) {
  // A fresh App is built for each call and bound straight to the caller's options, so options not
  // given keep the values they had.
  CLI::App app("", "quorvel-vtarget");
  Describe(app, options);
  // CLI11 lets a flag take a value ("--echo=true"); these flags take none.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    // "--" ends the scan, and what follows counts as a plain argument even if it looks like an
    // option.
    if (arg == "--") break;
    // Only long options with an '=' are checked here; short forms and values given as separate
    // arguments are left to CLI11.
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) continue;
    // An unknown name gives null and is left for parse to report. An option that expects no items
    // is a flag, so "--echo=true" stops here with "--echo: takes no value".
    const CLI::Option* option = app.get_option_no_throw(arg.substr(0, eq));
    if (option != nullptr && option->get_items_expected_max() == 0) {
      error = arg.substr(0, eq) + ": takes no value";
      return false;
    }
  }
  try {
    // Callbacks marked trigger_on_parse write into options as their options are met, so a line
    // that fails later may already have changed some fields.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CLI11 reports help and version through exceptions. Both count as success here, and the
    // caller prints the text.
    options.help = true;
  } catch (const CLI::CallForVersion&) {
    options.version = true;
  } catch (const CLI::ExtrasError&) {
    // CLI11 lists every argument left over; name the first.
    const std::vector<std::string> rest = app.remaining();
    // remaining() holds what parse left over; an empty list gives an empty name rather than
    // reading past the end.
    const std::string first = rest.empty() ? std::string() : rest.front();
    // A leading '-' with more after it names an option, so "--bogus" gives "unknown option
    // --bogus", while a lone "-" or "foo" gives "unexpected argument".
    error = first.rfind("-", 0) == 0 && first.size() > 1
                ? "unknown option " + first
                : "unexpected argument " + first;
    return false;
  } catch (const CLI::ParseError& e) {
    // For a failed check, CLI11's message puts the option's name before the validator's reason,
    // and that makes up the one line.
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace vtarget
