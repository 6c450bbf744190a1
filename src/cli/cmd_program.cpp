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
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include "cli/job_console.h"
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
           one ? "port number (COM4, 4), device path, or device name\n"
                 "(ttyUSB0 for /dev/ttyUSB0); default: the only serial\n"
                 "port present ('quorvel-flash ports'). Given more\n"
                 "than once (or --ports with a comma-separated list), the\n"
                 "units on those ports are programmed at once: every line\n"
                 "starts with its port (\"COM5: \"), --yes or --no is\n"
                 "required, a summary table ends the run, and --json\n"
                 "prints one array"
               : "ports, comma-separated (COM5,COM6,...): as many --port")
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
  cmd->add_option("--log", args->logPath,
                  "process log file; default ProcssLog.log beside the\n"
                  "program, or in ~/.local/state/quorvel/ when that folder\n"
                  "cannot be written")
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
  cmd->footer(
      "exit status: 0 programmed (every unit), 1 stopped or failed, 2 usage\n"
      "error, 130 interrupted\n"
      "\n"
      "Ctrl-C (or SIGTERM, SIGHUP) stops the download at its next safe point;\n"
      "a bootloader being written is finished first. A second Ctrl-C (or\n"
      "SIGTERM) aborts at once, at the risk of equipment that does not start;\n"
      "a hang-up (SIGHUP: the terminal closed) never aborts.");
  return {cmd, [args] { return RunProgram(*args); }};
}

namespace {

// Whether two of the job's files are one: the same device and inode when
// both exist, the same path (made absolute, links resolved) when neither
// does. A character device (a terminal, /dev/null) may take two streams.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool aExists = stat(a.c_str(), &sa) == 0;
  const bool bExists = stat(b.c_str(), &sb) == 0;
  if (aExists != bExists) return false;
  if (aExists) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
           !S_ISCHR(sa.st_mode);
  }
  std::error_code ea, eb;
  const auto pa = std::filesystem::weakly_canonical(
      std::filesystem::absolute(a, ea), ea);
  const auto pb = std::filesystem::weakly_canonical(
      std::filesystem::absolute(b, eb), eb);
  return !ea && !eb && pa == pb;
}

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

  // A closed standard output (a pipe whose reader left) fails a write
  // instead of ending the job; the log still gets every line.
  signal(SIGPIPE, SIG_IGN);

  // Several ports: a tray of units, programmed at once. Nobody can answer
  // the questions of several units on one terminal, and one trace file
  // would mix their rows.
  const bool tray = args.ports.size() > 1;
  std::vector<PortArgument> units;
  if (tray) {
    if (args.answer == 0) {
      return UsageError(
          kCommand,
          "with more than one port, give --yes or --no: the questions of "
          "several units cannot be asked on one terminal");
    }
    if (!args.tracePath.empty()) {
      return UsageError(kCommand, "--trace-rows takes one port only");
    }
    // The ports as typed: a port named twice is named as the user wrote it
    // ("'5' and 'COM5'"), not as its label ("COM5" both times).
    std::vector<std::string> typed;
    for (const std::string& given : args.ports) {
      std::optional<PortArgument> unit = ResolvePortArgument(given);
      if (!unit) {
        return UsageError(kCommand,
                          "no such port '" + given +
                              "' (COM1..COM15, a number, a device path or "
                              "name)");
      }
      for (size_t k = 0; k < units.size(); ++k) {
        if (SameDevice(units[k].address.Name(), unit->address.Name())) {
          return UsageError(kCommand,
                            "'" + typed[k] + "' and '" + given +
                                "' are one port (" + unit->address.Name() +
                                "): give each unit's port once");
        }
      }
      units.push_back(*unit);
      typed.push_back(given);
    }
  }

  // The job and the log speak of a port number: the number given, or the
  // one the path maps to (0 when none); the device is opened by its path.
  PortArgument port;
  if (!tray && !ResolveJobPort(kCommand, args.port, port)) return 2;

  // A script that answers nothing would reset the unit only to have its
  // first question answered No, leaving the unit waiting in its
  // bootloader: as for a tray, it must say how the questions are answered,
  // before the port is touched or a log created.
  if (!tray && args.answer == 0 && isatty(STDIN_FILENO) != 1) {
    return UsageError(kCommand,
                      "standard input is not a terminal, so the download's "
                      "questions cannot be asked: give --yes or --no");
  }

  // Before anything is opened or created: no file may be named twice.
  if (FilesNamedTwice({{"the firmware file", args.firmware},
                       {"--log", args.logPath},
                       {"--trace-rows", args.tracePath}})) {
    return 2;
  }

  // A log named on the command line that cannot be written would lose the
  // whole job's records: refused before the port is touched. Without one
  // the log goes where it can; when nowhere, the job says so once.
  std::vector<std::string> triedLogs;
  if (!args.logPath.empty()) {
    int err = 0;
    if (!CanAppendLog(args.logPath, &err)) {
      std::fprintf(stderr,
                   "quorvel-flash program: cannot write the process log "
                   "'%s': %s\n",
                   args.logPath.c_str(), std::strerror(err));
      return 2;
    }
  } else {
    args.logPath = ChooseLogFilePath(CurrentLogPlaces(), &triedLogs);
    // The log found for the job may be a file named on the command line.
    if (FilesNamedTwice({{"the firmware file", args.firmware},
                         {"the process log", args.logPath},
                         {"--trace-rows", args.tracePath}})) {
      return 2;
    }
  }

  if (tray) {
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

  Console console(args.logPath, args.firmware, args.answer,
                  args.json ? stderr : stdout);
  console.SetForce(args.force);
  console.SetQuiet(args.quiet);

  std::FILE* trace = nullptr;
  if (!args.tracePath.empty()) {
    trace = std::fopen(args.tracePath.c_str(), "w");
    if (trace == nullptr) {
      std::fprintf(stderr, "quorvel-flash program: cannot write %s: %s\n",
                   args.tracePath.c_str(), std::strerror(errno));
      return finish(1, "failed");
    }
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> traceCloser(
      trace, [](std::FILE* f) { return f != nullptr ? std::fclose(f) : 0; });

  auto makeChannel = [&] { return MakeJobChannel(port.address, console); };

  DownloadJob job;
  job.portNumber = port.portNumber;
  job.baudRate = args.baud;
  job.signalType = args.signalType;
  job.firmwarePath = args.firmware;
  job.verify = args.verify;
  job.testBootloadersAllowed = TestBootloadersConsented();

  if (args.logPath.empty()) NoLogNotice(triedLogs);

  // A plain Intel HEX file is programmed as it stands: the job gets its
  // text and does not descramble it. An update file is read by the job as
  // ever. A plain file that is damaged goes to the job too, whose check
  // names the damaged line of the file as written.
  // Whether it is plain HEX is decided without holding the file; only a
  // plain file is read whole here.
  if (FirmwareFileIsPlainHex(args.firmware)) {
    const FirmwareText firmware = ReadFirmwareText(args.firmware, nullptr);
    if (firmware.kind == FirmwareText::Kind::PlainHex) {
      job.firmwareText = firmware.text;
      if (firmware.check.ok) {
        std::fputs(PlainHexNotice("program", args.firmware).c_str(), stderr);
      }
    }
  }

  // The port is the job's from the port test until the worker has ended
  // (released when RunProgram returns).
  PortClaim claim;
  // From the port test on, a stop signal is the job's to handle: one that
  // arrives before the worker runs stops it at its first safe point.
  StopSignals stopSignals;
  bool portBusy = false;
  const ProgramStart start = BeginProgram(
      job, console, console, /*clearDisplay=*/nullptr,
      [&](std::string& reason) {
        return TestJobPort(claim, port.address, job, console, reason,
                           &portBusy);
      },
      nullptr,
      [&](const std::string& reason) {
        // The dialog's "Port Open Fail" box says less than the reason; the
        // log keeps it.
        console.Notice("quorvel-flash program: " +
                       PortOpenFailText(port.address.Name(), reason) + "\n");
        if (portBusy) return;  // the port is right, just taken
        console.Notice(MissingPortHint());
      });
  if (start != ProgramStart::Ready) return finish(1, "failed");

  JobEnvironment env;
  env.sink = &console;
  env.prompt = &console;
  env.clock = &SteadyClock::Instance();
  env.makeChannel = makeChannel;
  env.stopRequest = &g_stop;
  env.rowTrace = trace;

  StopGate gate(&g_stop);
  env.stopGate = &gate;

  DownloadOutcome outcome = DownloadOutcome::Failed;
  std::string targetNote;
  RunWithStopSignals(stopSignals, console, "program", gate, [&] {
    DownloadWorker(std::make_unique<DownloadJob>(job), env, &outcome,
                   &targetNote, &report);
  });

  console.EndBar();
  answers = console.Answers();
  // The job has ended: the port's line settings go back before anything
  // more is printed (the port may be this very terminal).
  claim.Release();
  if (report.testBootloadersRefused) {
    std::fputs(TestBootloadersHint(kCommand).c_str(), stderr);
  }
  // What the equipment holds now (the job has logged it).
  if (!targetNote.empty()) {
    std::string note = targetNote;
    while (!note.empty() && (note.back() == '\n' || note.back() == '\r' ||
                             note.back() == ' '))
      note.pop_back();
    std::fprintf(stderr, "quorvel-flash program: %s\n", note.c_str());
  }

  switch (outcome) {
    case DownloadOutcome::Programmed:
      return finish(0, "programmed");
    case DownloadOutcome::Stopped:
      return finish(130, "stopped");
    case DownloadOutcome::Failed:
      break;
  }
  return g_stop.load() != 0 ? finish(130, "stopped") : finish(1, "failed");
}

}  // namespace
