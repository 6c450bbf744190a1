// quorvel-flash program: the "Program" button on the command line.
//
//   quorvel-flash program FIRMWARE [-p COM4|4|/dev/...]... [--ports A,B]
//       [-b 115200] [--interface 0|1] [-y|-n] [-f] [-q] [--log PATH]
//       [--trace-rows FILE] [--verify] [--json]
//
// Without a port the only serial port present is used (default_port.h).
//
// With more than one port the units are programmed at once (program_tray).
// A plain Intel HEX file is used as it stands, without descrambling.
//
// Status lines go to standard output exactly as the status display shows
// them (and to the process log); message boxes go to standard error as
// caption and text; questions are answered by --yes / --no, else asked on
// the terminal; without a terminal on standard input one of the two is
// required. Exit status: 0 programmed, 1 any stop or failure, 2 usage
// error, 130 interrupted (Ctrl-C, SIGTERM or SIGHUP: the job ends at its
// next safe point and closes the port; a bootloader being written is
// finished first, unless a second Ctrl-C or SIGTERM aborts it; a SIGHUP
// never aborts).

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/file_checks.h"
#include "cli/job_run.h"
#include "cli/terminal.h"
#include "cli/json_out.h"
#include "cli/options.h"
#include "cli/program_tray.h"
#include "download/download_job.h"
#include "download/firmware_file.h"
#include "download/firmware_text.h"
#include "download/handshake.h"
#include "download/program_start.h"
#include "output/process_log.h"
#include "output/sink.h"
#include "serial/port_claim.h"
#include "serial/port_names.h"
#include "serial/serial_port.h"

namespace {

constexpr const char* kCommand = "program";

std::string Footer() {
  return std::string(
             "exit status: 0 programmed (every unit), 1 stopped or failed, 2 "
             "usage\n"
             "error, 130 interrupted\n"
             "\n") +
         HelpWords().stopKeys;
}

struct Args {
  std::string firmware;
  // --port and --ports as given, in the order given: the option's name and
  // its value.
  std::vector<std::pair<std::string, std::string>> portOptions;
  std::string port;                // "" without --port: see ResolveJobPort
  std::vector<std::string> ports;  // every port named, in order
  int baud = 115200;
  int signalType = 0;
  bool yes = false, no = false;
  int answer = 0;  // 1 --yes, -1 --no, 0 ask
  bool force = false;
  bool quiet = false;
  std::string logPath;
  std::string tracePath;
  bool verify = false;
  bool json = false;
};

// The ports of --port and --ports, in the order given. False (the usage
// error reported) for an empty --ports or an empty port in one.
bool CollectPorts(Args& args) {
  for (const auto& [option, value] : args.portOptions) {
    if (option == "--port") {
      args.ports.push_back(value);
      continue;
    }
    if (value.empty()) {
      UsageError(kCommand, "--ports needs a comma-separated list of ports");
      return false;
    }
    size_t from = 0;
    for (;;) {
      const size_t comma = value.find(',', from);
      const std::string one = value.substr(
          from, comma == std::string::npos ? std::string::npos : comma - from);
      if (one.empty()) {
        UsageError(kCommand, "an empty port in --ports '" + value + "'");
        return false;
      }
      args.ports.push_back(one);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  if (args.ports.size() == 1) args.port = args.ports[0];
  return true;
}

int RunProgram(Args& args);

}  // namespace

Subcommand AddProgramCommand(CLI::App& app) {
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      kCommand, "write a firmware file into the target (several at once with "
                "more than one port)");
  cmd->add_option("FIRMWARE", args->firmware,
                  "an update file (\"*.bin\", scrambled Intel HEX), or a\n"
                  "plain Intel HEX file, used as it stands")
      ->required();
  // Both options add to one list, in the order given.
  for (const char* name : {"--port", "--ports"}) {
    const bool one = std::string(name) == "--port";
    cmd->add_option_function<std::string>(
           one ? "-p,--port" : name,
           [args, name](const std::string& value) {
             args->portOptions.emplace_back(name, value);
           },
           one ? std::string("port number (COM4, 4), ") +
                     HelpWords().portForms +
                     "network (rfc2217://HOST:PORT); default: the only serial\n"
                 "port present ('quorvel-flash ports'). Given more\n"
                 "than once (or --ports with a comma-separated list), the\n"
                 "units on those ports are programmed at once: every line\n"
                 "starts with its port (\"COM5: \"), --yes or --no is\n"
                 "required, a summary table ends the run, and --json\n"
                 "prints one array"
               : std::string("ports, comma-separated (COM5,COM6,...): as many --port"))
        ->type_name(one ? "PORT" : "PORT,PORT,...")
        ->trigger_on_parse()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  AddLineOptions(*cmd, args->baud, args->signalType);
  CLI::Option* yes = cmd->add_flag("-y,--yes", args->yes,
                                   "answer Yes to the question about an older\n"
                                   "firmware version (not to another product's\n"
                                   "firmware: see --force)");
  CLI::Option* no = cmd->add_flag(
      "-n,--no", args->no,
      "answer every question No; default: ask on the terminal\n"
      "(without a terminal on standard input, --yes or --no is\n"
      "required)");
  CLI::Option* force = cmd->add_flag(
      "-f,--force", args->force,
      "write the file although it is another product's, and a\n"
      "bootloader into a unit that does not tell its product\n"
      "(questions --yes does not answer)");
  cmd->add_flag("-q,--quiet", args->quiet,
                "no status lines and no progress bar: only errors, the\n"
                "line that ends the job, questions and --json (the log\n"
                "keeps every line)");
  yes->excludes(no);
  force->excludes(no);
  cmd->add_option("--log", args->logPath, HelpWords().logPlaces)
      ->type_name("PATH")
      ->check(NotEmpty());
  cmd->add_option("--trace-rows", args->tracePath,
                  "write a trace of every row write to FILE")
      ->type_name("FILE")
      ->check(NotEmpty());
  cmd->add_flag("--verify", args->verify,
                "after the last row, read the program memory back and\n"
                "compare it with what was sent; on a difference the\n"
                "target is not restarted and the exit status is 1.\n"
                "PIC family only: its bootloader cannot read back EEPROM\n"
                "and configuration rows, and the S3F8 bootloader cannot\n"
                "read anything back (the download goes on unverified)");
  cmd->add_flag("--json", args->json,
                "at the end, one JSON object with the result on standard\n"
                "output (see README); the status lines go to standard\n"
                "error then");
  cmd->footer(Footer());
  return {cmd, [args] { return RunProgram(*args); }};
}

namespace {

// Refuses (with a line on standard error) when two of the named files are
// one: a trace or a log written over the firmware, or over each other,
// would destroy it.
bool FilesNamedTwice(
    const std::vector<std::pair<std::string, std::string>>& files) {
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = i + 1; j < files.size(); ++j) {
      if (files[i].second.empty() || files[j].second.empty()) continue;
      if (SameFile(files[i].second, files[j].second)) {
        std::fprintf(stderr,
                     "quorvel-flash program: %s and %s name the same file "
                     "('%s', '%s'); nothing was done\n",
                     files[i].first.c_str(), files[j].first.c_str(),
                     files[i].second.c_str(), files[j].second.c_str());
        return true;
      }
    }
  }
  return false;
}

// Whether two device paths name one device: the same path once made
// absolute and its links resolved (also for paths not there).
bool SameDevice(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const auto pa = std::filesystem::weakly_canonical(
      std::filesystem::absolute(a, ea), ea);
  const auto pb = std::filesystem::weakly_canonical(
      std::filesystem::absolute(b, eb), eb);
  if (ea || eb) return a == b;
  return pa == pb;
}

void NoLogNotice(const std::vector<std::string>& triedLogs) {
  std::string tried;
  for (const std::string& t : triedLogs)
    tried += (tried.empty() ? "" : ", ") + t;
  std::fprintf(stderr,
               "quorvel-flash program: no process log can be written "
               "(tried %s); this job is not logged\n",
               tried.c_str());
}

// The units of a tray, each port resolved once; false with the usage
// error reported for a port that names no device or one named twice.
bool TrayUnits(const Args& args, std::vector<PortArgument>& units) {
  // Nobody can answer the questions of several units on one terminal, and
  // one trace file would mix their rows.
  if (args.answer == 0) {
    UsageError(kCommand,
               "with more than one port, give --yes or --no: the questions of "
               "several units cannot be asked on one terminal");
    return false;
  }
  if (!args.tracePath.empty()) {
    UsageError(kCommand, "--trace-rows takes one port only");
    return false;
  }
  // The ports as typed: a port named twice is named as the user wrote it
  // ("'5' and 'COM5'"), not as its label ("COM5" both times).
  std::vector<std::string> typed;
  for (const std::string& given : args.ports) {
    std::optional<PortArgument> unit = ResolvePortArgument(given);
    if (!unit) {
      UsageError(kCommand, "no such port '" + given +
                               "' (COM1..COM15, a number, a device path or "
                               "name)");
      return false;
    }
    for (size_t k = 0; k < units.size(); ++k) {
      if (SameDevice(units[k].address.Name(), unit->address.Name())) {
        UsageError(kCommand, "'" + typed[k] + "' and '" + given +
                                 "' are one port (" + unit->address.Name() +
                                 "): give each unit's port once");
        return false;
      }
    }
    units.push_back(*unit);
    typed.push_back(given);
  }
  return true;
}

// The job's files before anything is opened or created: none named twice,
// and the process log chosen (`triedLogs`: where a log was looked for).
bool ChooseFiles(Args& args, std::vector<std::string>& triedLogs) {
  if (FilesNamedTwice({{"the firmware file", args.firmware},
                       {"--log", args.logPath},
                       {"--trace-rows", args.tracePath}})) {
    return false;
  }
  const bool chosen = args.logPath.empty();
  if (!ChooseJobLog(kCommand, args.logPath, &triedLogs)) return false;
  // The log found for the job may be a file named on the command line.
  return !chosen || !FilesNamedTwice({{"the firmware file", args.firmware},
                                      {"the process log", args.logPath},
                                      {"--trace-rows", args.tracePath}});
}

// A plain Intel HEX file is programmed as it stands: the job gets its text
// and does not descramble it. An update file is read by the job as ever. A
// plain file that is damaged goes to the job too, whose check names the
// damaged line of the file as written. Whether it is plain HEX is decided
// without holding the file; only a plain file is read whole here.
void TakePlainHex(const std::string& path, DownloadJob& job) {
  if (!FirmwareFileIsPlainHex(path)) return;
  const FirmwareText firmware = ReadFirmwareText(path, nullptr);
  if (firmware.kind != FirmwareText::Kind::PlainHex) return;
  job.firmwareText = firmware.text;
  if (firmware.check.ok)
    std::fputs(PlainHexNotice("program", path).c_str(), stderr);
}

// One unit: the tray's runner with a single port, without its summary.
int RunOne(Args& args, const PortArgument& port,
           const std::vector<std::string>& triedLogs, DownloadReport& report,
           std::vector<QuestionAnswer>& answers,
           const std::function<int(int, const char*)>& finish) {
  Console console(args.logPath, args.answer,
                  args.json ? stderr : stdout);
  console.SetForce(args.force);
  console.SetQuiet(args.quiet);
  std::FILE* trace = nullptr;
  if (!args.tracePath.empty()) {
    // Byte for byte on every system (no "\r" added on Windows).
    trace = std::fopen(args.tracePath.c_str(), "wb");
    if (trace == nullptr) {
      std::fprintf(stderr, "quorvel-flash program: cannot write %s: %s\n",
                   args.tracePath.c_str(), std::strerror(errno));
      return finish(1, "failed");
    }
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> traceCloser(
      trace, [](std::FILE* f) { return f != nullptr ? std::fclose(f) : 0; });
  std::atomic<int> stop{kStopNone};
  StopGate gate(&stop);
  UnitRun unit(kCommand, port, console, stop, gate);
  DownloadJob job = unit.Job(args.baud, args.signalType);
  job.firmwarePath = args.firmware;
  job.verify = args.verify;
  job.testBootloadersAllowed = TestBootloadersConsented();
  if (args.logPath.empty()) NoLogNotice(triedLogs);
  TakePlainHex(args.firmware, job);
  // From the port test on, a stop signal is the job's to handle: one that
  // arrives before the worker runs stops it at its first safe point.
  StopSignals stopSignals;
  if (!unit.StartDownload(job)) return finish(1, "failed");
  JobEnvironment env = unit.Environment();
  env.rowTrace = trace;
  DownloadOutcome outcome = DownloadOutcome::Failed;
  std::string targetNote;
  RunWithStopSignals(stopSignals, stop, console, kCommand, gate, [&] {
    DownloadWorker(std::make_unique<DownloadJob>(job), env, &outcome,
                   &targetNote, &report);
  });
  console.EndBar();
  answers = console.Answers();
  unit.Finish(targetNote, report.testBootloadersRefused);
  const int status =
      JobExitStatus(outcome == DownloadOutcome::Programmed,
                    outcome == DownloadOutcome::Stopped, stop);
  return finish(status, status == 0     ? "programmed"
                        : status == 130 ? "stopped"
                                        : "failed");
}

int RunProgram(Args& args) {
  const auto started = std::chrono::steady_clock::now();
  if (!CollectPorts(args)) return 2;
  args.answer = args.yes ? 1 : (args.no ? -1 : 0);
  // With --json every end but a usage error (2) writes the result object.
  DownloadReport report;
  std::vector<QuestionAnswer> answers;
  auto finish = [&](int status, const char* outcome) {
    if (!args.json) return status;
    ResultFields f;
    f.command = "program";
    f.outcome = outcome;
    f.exitStatus = status;
    f.report = &report;
    f.firmwarePath = args.firmware;
    f.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
    f.logPath = args.logPath;
    f.answers = &answers;
    return WriteJsonResult("program", ResultJson(f), status);
  };
  IgnoreBrokenPipe();  // the log still gets every line
  // Several ports: a tray of units, programmed at once.
  const bool tray = args.ports.size() > 1;
  std::vector<PortArgument> units;
  if (tray && !TrayUnits(args, units)) return 2;
  PortArgument port;
  if (!tray && !ResolveJobPort(kCommand, args.port, port)) return 2;
  // A script that answers nothing would reset the unit only to have its
  // first question answered No, leaving the unit waiting in its
  // bootloader: as for a tray, it must say how the questions are answered,
  // before the port is touched or a log created.
  if (!tray && args.answer == 0 && !StandardInputIsTerminal()) {
    return UsageError(kCommand,
                      "standard input is not a terminal, so the download's "
                      "questions cannot be asked: give --yes or --no");
  }
  std::vector<std::string> triedLogs;
  if (!ChooseFiles(args, triedLogs)) return 2;
  if (!tray) return RunOne(args, port, triedLogs, report, answers, finish);
  if (args.logPath.empty()) NoLogNotice(triedLogs);
  TraySettings settings;
  settings.firmware = args.firmware;
  settings.units = units;
  settings.baud = args.baud;
  settings.signalType = args.signalType;
  settings.answer = args.answer;
  settings.logPath = args.logPath;
  settings.verify = args.verify;
  settings.json = args.json;
  settings.force = args.force;
  settings.quiet = args.quiet;
  settings.testBootloadersAllowed = TestBootloadersConsented();
  return RunTray(settings);
}

}  // namespace
