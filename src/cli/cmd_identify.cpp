// quorvel-flash identify: asks a unit what it is and what it runs, without
// writing anything.
//
//   quorvel-flash identify [--port COM4|4|/dev/...] [--baud 115200]
//       [--interface 0|1] [--log PATH] [--json]
//
// The same preamble, handshake and version requests as a download, through
// the same job, channel and log; then the restart byte, so that the
// equipment runs its application again. Exit status: 0 identified, 1 not,
// 2 usage error, 130 interrupted.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/job_console.h"
#include "cli/json_out.h"
#include "download/download_job.h"
#include "download/program_start.h"
#include "serial/port_claim.h"
#include "serial/port_names.h"
#include "target/families/families.h"
#include "target/format.h"

namespace {

const char kUsage[] =
    "usage: quorvel-flash identify [--port COM4|4|/dev/...] [--baud 115200]\n"
    "           [--interface 0|1] [--log PATH] [--json]\n"
    "Sends the preamble, waits for the unit's bootloader (reset the unit if\n"
    "it does not restart by itself), and shows the device, its IDs and\n"
    "family and the versions it reports; then restarts the unit into its\n"
    "application. Nothing is written.\n"
    "\n"
    "  --port        port number (COM4, 4), device path, or device name\n"
    "                (ttyUSB0 for /dev/ttyUSB0); default COM4\n"
    "  --baud        1200 2400 4800 9600 19200 38400 57600 115200;\n"
    "                default 115200\n"
    "  --interface   0: 1:Tx 2:Rx 3:Gnd (Built-in USB), 1: 1:Signal 2:Vcc\n"
    "                3:Gnd; default 0\n"
    "  --log         process log file (default as for program)\n"
    "  --json        at the end, one JSON object with the result on standard\n"
    "                output (see README); the other lines go to standard\n"
    "                error then\n"
    "\n"
    "exit status: 0 identified, 1 not identified, 2 usage error,\n"
    "130 interrupted\n";

int UsageError(const std::string& why) {
  std::fprintf(stderr, "quorvel-flash identify: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

struct Args {
  std::string port = "COM4";
  int baud = 115200;
  int signalType = 0;
  std::string logPath;
  bool json = false;
};

// 0 parsed, 2 usage error (reported), -1 help shown.
int ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg.resize(arg.find('='));
      inlineValue = true;
    }
    auto take = [&](std::string& out) {
      if (inlineValue) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return -1;
    } else if (arg == "--port") {
      if (!take(args.port)) return UsageError("--port needs a value");
    } else if (arg == "--baud") {
      std::string v;
      if (!take(v)) return UsageError("--baud needs a number");
      char* end = nullptr;
      const long rate = std::strtol(v.c_str(), &end, 10);
      bool known = !v.empty() && *end == '\0';
      bool listed = false;
      for (int k = 0; k < 8 && known; ++k) listed |= BaudRateForIndex(k) == rate;
      if (!known || !listed) return UsageError("unsupported baud rate '" + v + "'");
      args.baud = static_cast<int>(rate);
    } else if (arg == "--interface") {
      std::string v;
      if (!take(v) || (v != "0" && v != "1"))
        return UsageError("--interface takes 0 or 1");
      args.signalType = v == "1" ? 1 : 0;
    } else if (arg == "--log") {
      if (!take(args.logPath) || args.logPath.empty())
        return UsageError("--log needs a path");
    } else if (arg == "--json" && !inlineValue) {
      args.json = true;
    } else {
      return UsageError("unknown argument '" + arg + "'");
    }
  }
  return 0;
}

// A version as the system shows it ("%0.1f") and in thousandths.
std::string Version(uint16_t thousandths) {
  return VersionText(thousandths) + " (" + std::to_string(thousandths) + ")";
}

// What was learnt, for the operator.
void PrintIdentity(std::FILE* out, const DownloadReport& r) {
  if (!r.identified || r.device.name == nullptr) return;
  const TargetFamily& family = FamilyOfDevice(r.device.deviceId);
  std::fprintf(out, "device: %s\n", r.device.name);
  std::fprintf(out, "device ID: 0x%04x, process ID: 0x%02x\n", r.device.deviceId,
               r.device.processId);
  std::fprintf(out, "family: %s (family code 0x%02x)\n",
               family.label,
               static_cast<unsigned>(r.device.family));
  if (!r.targetVersionRead) {
    std::fprintf(out, "versions: not received\n");
  } else {
    std::fprintf(out, "product code: %u\n", r.targetVersion.productCode);
    std::fprintf(out, "application version: %s\n",
                 Version(r.targetVersion.appVersion).c_str());
    std::fprintf(out, "bootloader version: %s\n",
                 Version(r.targetVersion.bootVersion).c_str());
    if (family.versioned) {
      std::fprintf(out, "version flag: %d\n", r.targetVersionFlag);
    }
  }
  if (family.versioned) {
    if (r.targetAddressesRead) {
      std::fprintf(out,
                   "version addresses: product code 0x%x, application "
                   "version 0x%x, aux 0x%x\n",
                   r.targetAddresses.productCodeAddress,
                   r.targetAddresses.appVersionAddress,
                   r.targetAddresses.auxAddress);
    } else {
      std::fprintf(out, "version addresses: not received\n");
    }
  }
  std::fprintf(out, "restarted: %s\n", r.restarted ? "yes" : "no");
  std::fflush(out);
}

}  // namespace

int RunIdentify(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  Args args;
  const int parsed = ParseArgs(argc, argv, args);
  if (parsed == -1) return 0;
  if (parsed != 0) return parsed;
  signal(SIGPIPE, SIG_IGN);

  const std::optional<PortArgument> port = ResolvePortArgument(args.port);
  if (!port) {
    return UsageError("no such port '" + args.port +
                      "' (COM1..COM15, a number, a device path or name)");
  }
  if (!args.logPath.empty()) {
    int err = 0;
    if (!CanAppendLog(args.logPath, &err)) {
      std::fprintf(stderr,
                   "quorvel-flash identify: cannot write the process log "
                   "'%s': %s\n",
                   args.logPath.c_str(), std::strerror(err));
      return 2;
    }
  } else {
    args.logPath = ChooseLogFilePath(CurrentLogPlaces());
    if (args.logPath.empty()) {
      std::fprintf(stderr,
                   "quorvel-flash identify: no process log can be written; "
                   "this run is not logged\n");
    }
  }
  std::FILE* const human = args.json ? stderr : stdout;
  // Nothing is asked: an identify run has no questions.
  Console console(args.logPath, "", -1, human);

  DownloadReport report;
  auto finish = [&](int status, const char* outcome) {
    if (status != 2) PrintIdentity(human, report);
    if (!args.json) return status;
    ResultFields f;
    f.command = "identify";
    f.outcome = outcome;
    f.exitStatus = status;
    f.report = &report;
    f.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
    f.logPath = args.logPath;
    const std::string text = ResultJson(f);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return status;
  };

  auto makeChannel = [&] { return MakeJobChannel(port->devicePath, console); };
  DownloadJob job;
  job.portNumber = port->portNumber;
  job.baudRate = args.baud;
  job.signalType = args.signalType;

  // The port test of a download: claimed for the run, opened once.
  PortClaim claim;
  StopSignals stopSignals;
  console.LogLine("Identify Process Start!!  \r\n");
  std::string reason;
  if (!TestJobPort(claim, port->devicePath, job, console, reason)) {
    console.DisplayOnly("Channel already open! \r\n");
    console.LogLine("Port Open Fail  \r\n");
    console.Message(BoxStyle::Error, "Channel", "Port Open Fail");
    if (!reason.empty())
      std::fprintf(stderr, "quorvel-flash identify: %s\n", reason.c_str());
    return finish(1, "failed");
  }
  console.LogLine(Format("Identify Info. Port : %d, BaudRate : %d, SignalType : "
                         "%d  \r\n",
                         job.portNumber, job.baudRate, job.signalType));

  JobEnvironment env;
  env.sink = &console;
  env.prompt = &console;
  env.clock = &SteadyClock::Instance();
  env.makeChannel = makeChannel;
  env.stopRequest = &g_stop;
  StopGate gate(&g_stop);
  env.stopGate = &gate;

  IdentifyOutcome outcome = IdentifyOutcome::Failed;
  RunWithStopSignals(stopSignals, console, "identify", gate,
                     [&] { outcome = IdentifyUnit(job, env, &report); });
  console.EndBar();
  claim.Release();

  switch (outcome) {
    case IdentifyOutcome::Identified:
      return finish(0, "identified");
    case IdentifyOutcome::Stopped:
      return finish(130, "stopped");
    case IdentifyOutcome::Failed:
      break;
  }
  return g_stop.load() != 0 ? finish(130, "stopped") : finish(1, "failed");
}
