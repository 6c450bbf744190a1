// The command line of quorvel-vtarget.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "options.h"

namespace vtarget {
namespace {

bool ParseUnsigned(const std::string& text, unsigned long max,
                   unsigned long& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);  // 0x.. too
  if (errno != 0 || end == nullptr || *end != '\0' || v > max) return false;
  value = v;
  return true;
}

bool ParseProbability(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == nullptr || *end != '\0' || !(v >= 0.0 && v <= 1.0))
    return false;
  value = v;
  return true;
}

}  // namespace

bool SelectDevice(Options& options, const std::string& name) {
  const DeviceEntry* row = FindDeviceByName(name);
  if (row == nullptr) return false;
  options.device = *row;
  options.deviceName = name;
  return true;
}

std::string UsageText() {
  return
      "usage: quorvel-vtarget [options]\n"
      "Plays the equipment's bootloader on a pseudo-terminal and prints the\n"
      "slave's path (one line). Point the host at it, e.g.\n"
      "QUORVEL_COM4=<path> quorvel-flash program FILE.bin\n"
      "\n"
      "Target:\n"
      "  --device NAME            device-table name (default dsPIC33FJ256GP710;\n"
      "                           S3F828B / S3F84ZB play the S3F8 family)\n"
      "  --product N              product code (default 13500)\n"
      "  --app-version N          application version, thousandths (default 2400)\n"
      "  --boot-version N         bootloader version, thousandths (default 2500)\n"
      "  --version-flag 0|1       version flag (default 1)\n"
      "  --addresses P,A,X        version addresses answered to 0x11\n"
      "                           (default 0xC00,0xC02,0xBFE)\n"
      "  --no-addresses           no reply to 0x11\n"
      "  --reset-delay MS         preamble to 0x0A announcement (default 1000)\n"
      "  --no-reset               never announce (a target that is not reset)\n"
      "  --echo                   single wire: every host byte comes back\n"
      "  --echo-turnaround MS     with --echo, answers leave MS after the request\n"
      "                           (default 20)\n"
      "  --baud-emulation         bytes take 10 bits each at the host's rate\n"
      "  --write-time MS          flash write time per row with --baud-emulation\n"
      "                           (default 2)\n"
      "Faults (random ones repeatable with --seed N, default 1):\n"
      "  --nack-row N[:K]         refuse the N-th row write K times (default 1)\n"
      "  --drop-ack P             withhold an acknowledgement with probability P\n"
      "  --garbage-before-ack P   1..3 garbage bytes before an ACK, probability P\n"
      "  --split-replies MS       multi-byte replies in 2..4 pieces, MS apart\n"
      "  --noise-before-announce N  N noise bytes half the reset delay before 0x0A\n"
      "  --unknown-id             ID reply with a device ID no row has\n"
      "  --no-version             no reply to 0x10\n"
      "  --short-read N           only N bytes (< 1536) for 0x02\n"
      "  --hang-up-after-rows N   hang up at the row write after N acknowledged rows\n"
      "  --corrupt-row N          store the N-th acknowledged row with one byte\n"
      "                           inverted (a PIC program row: d0 of its middle\n"
      "                           instruction) and acknowledge it\n"
      "  --stale-ack-row N        acknowledge the N-th row twice, 30 ms apart, and\n"
      "                           refuse the row write after it\n"
      "  --seed N\n"
      "Records:\n"
      "  --link PATH              also make PATH a symlink to the slave\n"
      "  --dump FILE              write the final memory as Intel HEX on exit\n"
      "  --trace FILE             every byte each way, with times in ms\n"
      "  --exit-after-restarts N  exit after the N-th restart (0x08)\n"
      "  -h, --help\n"
      "A summary goes to standard error on exit (SIGINT / SIGTERM too).\n";
}

bool ParseOptions(int argc, char** argv, Options& options,
                  std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    auto next = [&](std::string& out) {
      if (hasValue) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    auto number = [&](unsigned long max, unsigned long& out) {
      std::string text;
      if (!next(text)) return false;
      if (!ParseUnsigned(text, max, out)) {
        error = "bad value for " + arg + ": " + text;
        return false;
      }
      return true;
    };
    auto probability = [&](double& out) {
      std::string text;
      if (!next(text)) return false;
      if (!ParseProbability(text, out)) {
        error = "bad probability for " + arg + " (0..1): " + text;
        return false;
      }
      return true;
    };
    auto flag = [&]() {
      if (hasValue) {
        error = arg + " takes no value";
        return false;
      }
      return true;
    };
    unsigned long n = 0;

    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--device") {
      std::string name;
      if (!next(name)) return false;
      if (!SelectDevice(options, name)) {
        error = "unknown device: " + name;
        return false;
      }
    } else if (arg == "--product") {
      if (!number(0xFFFF, n)) return false;
      options.productCode = static_cast<uint16_t>(n);
    } else if (arg == "--app-version") {
      if (!number(0xFFFF, n)) return false;
      options.appVersion = static_cast<uint16_t>(n);
    } else if (arg == "--boot-version") {
      if (!number(0xFFFF, n)) return false;
      options.bootVersion = static_cast<uint16_t>(n);
    } else if (arg == "--version-flag") {
      if (!number(1, n)) return false;
      options.versionFlag = static_cast<int>(n);
    } else if (arg == "--addresses") {
      std::string text;
      if (!next(text)) return false;
      unsigned long v[3];
      size_t from = 0;
      for (int k = 0; k < 3; ++k) {
        const size_t comma = text.find(',', from);
        const std::string part = text.substr(
            from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!ParseUnsigned(part, 0xFFFFFFFFul, v[k]) ||
            (k < 2) == (comma == std::string::npos)) {
          error = "bad value for --addresses (P,A,X): " + text;
          return false;
        }
        from = comma + 1;
      }
      options.productCodeAddress = static_cast<uint32_t>(v[0]);
      options.appVersionAddress = static_cast<uint32_t>(v[1]);
      options.auxAddress = static_cast<uint32_t>(v[2]);
      options.answerAddresses = true;
    } else if (arg == "--no-addresses") {
      if (!flag()) return false;
      options.answerAddresses = false;
    } else if (arg == "--reset-delay") {
      if (!number(3'600'000, n)) return false;
      options.resetDelayMs = static_cast<uint32_t>(n);
    } else if (arg == "--no-reset") {
      if (!flag()) return false;
      options.noReset = true;
    } else if (arg == "--echo") {
      if (!flag()) return false;
      options.echo = true;
    } else if (arg == "--echo-turnaround") {
      if (!number(10'000, n)) return false;
      options.echoTurnaroundMs = static_cast<uint32_t>(n);
    } else if (arg == "--baud-emulation") {
      if (!flag()) return false;
      options.baudEmulation = true;
    } else if (arg == "--write-time") {
      if (!number(60'000, n)) return false;
      options.flashWriteMs = static_cast<uint32_t>(n);
    } else if (arg == "--nack-row") {
      std::string text;
      if (!next(text)) return false;
      const size_t colon = text.find(':');
      unsigned long row = 0, times = 1;
      if (!ParseUnsigned(text.substr(0, colon), 0x7FFFFFFF, row) || row == 0 ||
          (colon != std::string::npos &&
           !ParseUnsigned(text.substr(colon + 1), 0x7FFFFFFF, times))) {
        error = "bad value for --nack-row (N[:K], N from 1): " + text;
        return false;
      }
      options.faults.nackRow = static_cast<int>(row);
      options.faults.nackTimes = static_cast<int>(times);
    } else if (arg == "--drop-ack") {
      if (!probability(options.faults.dropAck)) return false;
    } else if (arg == "--garbage-before-ack") {
      if (!probability(options.faults.garbageBeforeAck)) return false;
    } else if (arg == "--split-replies") {
      if (!number(60'000, n)) return false;
      options.faults.splitReplyMs = static_cast<uint32_t>(n);
    } else if (arg == "--noise-before-announce") {
      if (!number(1000, n)) return false;
      options.faults.noiseBeforeAnnounce = static_cast<int>(n);
    } else if (arg == "--unknown-id") {
      if (!flag()) return false;
      options.faults.unknownId = true;
    } else if (arg == "--no-version") {
      if (!flag()) return false;
      options.faults.noVersionReply = true;
    } else if (arg == "--short-read") {
      if (!number(1535, n)) return false;
      options.faults.shortRead = static_cast<int>(n);
    } else if (arg == "--hang-up-after-rows") {
      if (!number(0x7FFFFFFF, n)) return false;
      options.faults.hangUpAfterRows = static_cast<int>(n);
    } else if (arg == "--corrupt-row" || arg == "--stale-ack-row") {
      if (!number(0x7FFFFFFF, n)) return false;
      if (n == 0) {
        error = "bad value for " + arg + " (N from 1): 0";
        return false;
      }
      (arg == "--corrupt-row" ? options.faults.corruptRow
                              : options.faults.staleAckRow) = static_cast<int>(n);
    } else if (arg == "--seed") {
      if (!number(0xFFFFFFFFul, n)) return false;
      options.faults.seed = static_cast<uint32_t>(n);
    } else if (arg == "--link") {
      if (!next(options.linkPath)) return false;
    } else if (arg == "--dump") {
      if (!next(options.dumpPath)) return false;
    } else if (arg == "--trace") {
      if (!next(options.tracePath)) return false;
    } else if (arg == "--exit-after-restarts") {
      if (!number(0x7FFFFFFF, n)) return false;
      options.exitAfterRestarts = static_cast<int>(n);
    } else {
      error = "unknown option: " + arg;
      return false;
    }
  }
  return true;
}

}  // namespace vtarget
