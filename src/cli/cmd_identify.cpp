// quorvel-flash identify: asks a unit what it is and what it runs, without
// writing anything.
//
//   quorvel-flash identify [-p COM4|4|/dev/...] [-b 115200]
//       [--interface 0|1] [--no-restart] [-q] [--log PATH] [--json]
//
// The same preamble, handshake and version requests as a download, through
// the same job, channel and log; then the restart byte, so that the
// equipment runs its application again (whatever application it holds),
// unless --no-restart leaves it in its bootloader. Exit status: 0
// identified, 1 not, 2 usage error, 130 interrupted.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/job_run.h"
#include "cli/terminal.h"
#include "cli/json_out.h"
#include "cli/options.h"
#include "download/download_job.h"
#include "download/program_start.h"
#include "serial/port_claim.h"
#include "serial/port_names.h"
#include "target/families/families.h"
#include "target/format.h"

namespace {

constexpr const char* kCommand = "identify";

struct Args {
  std::string port;  // "" without --port: see ResolveJobPort
  int baud = 115200;
  int signalType = 0;
  std::string logPath;
  bool json = false;
  bool noRestart = false;
  bool quiet = false;
};

// A version as the system shows it ("%0.1f") and in thousandths.
std::string Version(uint16_t thousandths) {
  return VersionText(thousandths) + " (" + std::to_string(thousandths) + ")";
}

// What was learnt, for the operator.
void PrintIdentity(std::FILE* out, const DownloadReport& r) {
  if (!r.identified || r.device.name == nullptr) return;
  const TargetFamily& family = FamilyOfDevice(r.device.deviceId);
  std::fprintf(out, "device: %s\n", r.device.name);
  // PI as the status line "Found MicroProcessor (ID:..., PI:...)" names it.
  std::fprintf(out, "device ID: 0x%04x, PI: 0x%02x\n", r.device.deviceId,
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

int RunIdentify(Args& args) {
  const auto started = std::chrono::steady_clock::now();
  IgnoreBrokenPipe();
  PortArgument port;
  if (!ResolveJobPort(kCommand, args.port, port)) return 2;
  if (!ChooseJobLog(kCommand, args.logPath)) return 2;
  if (args.logPath.empty()) {
    std::fprintf(stderr,
                 "quorvel-flash identify: no process log can be written; "
                 "this run is not logged\n");
  }
  std::FILE* const human = args.json ? stderr : stdout;
  // Nothing is asked: an identify run has no questions.
  Console console(args.logPath, -1, human);
  console.SetQuiet(args.quiet);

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
    return WriteJsonResult("identify", ResultJson(f), status);
  };

  std::atomic<int> stop{kStopNone};
  StopGate gate(&stop);
  UnitRun unit(kCommand, port, console, stop, gate);
  const DownloadJob job = unit.Job(args.baud, args.signalType);
  // The port test of a download: claimed for the run, opened once.
  StopSignals stopSignals;
  console.LogLine("Identify Process Start!!  \r\n");
  if (!unit.TestPort(job)) return finish(1, "failed");
  console.LogLine(Format("Identify Info. Port : %d, BaudRate : %d, SignalType : "
                         "%d  \r\n",
                         job.portNumber, job.baudRate, job.signalType));
  JobEnvironment env = unit.Environment();
  IdentifyOutcome outcome = IdentifyOutcome::Failed;
  std::string targetNote;
  RunWithStopSignals(stopSignals, stop, console, kCommand, gate, [&] {
    outcome = IdentifyUnit(job, env, &report, &targetNote, !args.noRestart);
  });
  console.EndBar();
  // What the unit is left doing (the job has logged it).
  unit.Finish(targetNote, false);
  const int status =
      JobExitStatus(outcome == IdentifyOutcome::Identified,
                    outcome == IdentifyOutcome::Stopped, stop);
  return finish(status, status == 0     ? "identified"
                        : status == 130 ? "stopped"
                                        : "failed");
}

}  // namespace

Subcommand AddIdentifyCommand(CLI::App& app) {
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      kCommand, "ask the target what it is and runs, writing nothing");
  cmd->add_option("-p,--port", args->port,
                  std::string("port number (COM4, 4), ") +
                      HelpWords().portForms +
                      "network (rfc2217://HOST:PORT); default: the only "
                      "serial\n"
                      "port present ('quorvel-flash ports')")
      ->type_name("PORT");
  AddLineOptions(*cmd, args->baud, args->signalType);
  cmd->add_option("--log", args->logPath,
                  "process log file (default as for program)")
      ->type_name("PATH")
      ->check(NotEmpty());
  cmd->add_flag("--no-restart", args->noRestart,
                "leave the unit in its bootloader after the questions,\n"
                "ready for a download (switch it off and on to run its\n"
                "application)");
  cmd->add_flag("-q,--quiet", args->quiet,
                "no status lines and no progress bar: only errors and\n"
                "what the unit is (the log keeps every line)");
  cmd->add_flag("--json", args->json,
                "at the end, one JSON object with the result on standard\n"
                "output (see README); the other lines go to standard\n"
                "error then");
  cmd->footer(
      "Sends the preamble, waits for the unit's bootloader (reset the unit if\n"
      "it does not restart by itself), and shows the device, its IDs and\n"
      "family and the versions it reports; then restarts the unit, which\n"
      "starts whatever application it holds, complete or not (--no-restart\n"
      "leaves it in its bootloader). Nothing is written.\n"
      "\n"
      "exit status: 0 identified, 1 not identified, 2 usage error,\n"
      "130 interrupted");
  return {cmd, [args] { return RunIdentify(*args); }};
}
