#include "cli/program_tray.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/job_run.h"
#include "cli/json_out.h"
#include "cli/tray_lines.h"
#include "cli/options.h"
#include "download/download_job.h"
#include "download/firmware_text.h"
#include "download/program_start.h"
#include "output/process_log.h"
#include "output/sink.h"
#include "serial/port_claim.h"

namespace {

// A status sink that keeps the lines posted to it (the firmware file's
// reading, before any unit's console runs).
class KeptLines final : public StatusSink {
 public:
  void StatusLine(const std::string& text) override { lines.push_back(text); }
  void Progress(int, const std::string&) override {}
  void LogLine(const std::string&) override {}
  void DisplayOnly(const std::string&) override {}
  std::vector<std::string> lines;
};

// What one unit did, for the summary and the JSON result.
struct UnitResult {
  DownloadReport report;
  DownloadOutcome outcome = DownloadOutcome::Failed;
  long long elapsedMs = 0;
};

const char* OutcomeName(DownloadOutcome outcome) {
  switch (outcome) {
    case DownloadOutcome::Programmed:
      return "programmed";
    case DownloadOutcome::Stopped:
      return "stopped";
    case DownloadOutcome::Failed:
      break;
  }
  return "failed";
}

int UnitExitStatus(DownloadOutcome outcome) {
  switch (outcome) {
    case DownloadOutcome::Programmed:
      return 0;
    case DownloadOutcome::Stopped:
      return 130;
    case DownloadOutcome::Failed:
      break;
  }
  return 1;
}

// "COM5, COM6": the units whose jobs hold a stop until their bootloader is
// complete.
std::string Names(const std::vector<PortArgument>& units,
                  const std::vector<std::unique_ptr<StopGate>>& gates) {
  std::string names;
  for (size_t i = 0; i < units.size(); ++i) {
    if (!gates[i]->Held()) continue;
    names += (names.empty() ? "" : ", ") + units[i].label;
  }
  return names;
}

// What the operator is told on the first and the second stop signal: once,
// for every unit; `held` names the units that are writing a bootloader.
std::string TrayStopNotice(int sig, int count, const std::string& held) {
  std::string text = std::string("quorvel-flash program: ") + SignalName(sig);
  if (count == 1 && held.empty()) {
    return text +
           ": every job stops at its next safe point. A second Ctrl-C aborts "
           "them all at once.\n";
  }
  if (count == 1) {
    return text + ": every job stops at its next safe point; on " + held +
           " the bootloader being written is finished first (a few "
           "seconds). A second Ctrl-C aborts them all now, at the risk of "
           "equipment that does not start.\n";
  }
  if (held.empty()) return text + ": aborting every job now.\n";
  return text + ": aborting every job now; the bootloader of " + held +
         " is left incomplete and that equipment may not start.\n";
}

// The summary table: port, device, outcome, time; columns as wide as their
// widest entry on the terminal (a port's path may hold any UTF-8).
std::string SummaryTable(const std::vector<PortArgument>& units,
                         const std::vector<UnitResult>& results) {
  std::vector<std::vector<std::string>> rows = {
      {"port", "device", "outcome", "time"}};
  for (size_t i = 0; i < units.size(); ++i) {
    const DownloadReport& r = results[i].report;
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s",
                  static_cast<double>(results[i].elapsedMs) / 1000.0);
    rows.push_back({units[i].label,
                    r.identified && r.device.name != nullptr ? r.device.name
                                                             : "-",
                    OutcomeName(results[i].outcome), time});
  }
  return tray_lines::AlignColumns(rows);
}

tray_lines::UnitProgress::State EndedState(DownloadOutcome outcome) {
  switch (outcome) {
    case DownloadOutcome::Programmed:
      return tray_lines::UnitProgress::State::Done;
    case DownloadOutcome::Stopped:
      return tray_lines::UnitProgress::State::Stopped;
    case DownloadOutcome::Failed:
      break;
  }
  return tray_lines::UnitProgress::State::Failed;
}

// A tray's run: the shared terminal and the run's own console (its lines,
// the stop notices, carry no port), a console, a stop gate and a result a
// unit, and the one stop request of every job.
struct Tray {
  explicit Tray(const TraySettings& s)
      : settings(s),
        units(s.units),
        display(s.json ? stderr : stdout),
        terminal(std::make_shared<ConsoleTerminal>()),
        front(s.logPath, s.answer, display, terminal, "", s.units.size()),
        results(s.units.size()) {
    std::vector<std::string> names;
    for (const PortArgument& unit : units) names.push_back(unit.label);
    terminal->Units(names);
    for (size_t i = 0; i < units.size(); ++i) {
      consoles.push_back(std::make_unique<Console>(
          s.logPath, s.answer, display, terminal, units[i].label + ": ", i));
      consoles.back()->SetForce(s.force);
      consoles.back()->SetQuiet(s.quiet);
      gates.push_back(std::make_unique<StopGate>(&stop));
    }
  }

  const TraySettings& settings;
  const std::vector<PortArgument>& units;
  std::FILE* const display;
  const std::shared_ptr<ConsoleTerminal> terminal;
  Console front;
  std::vector<std::unique_ptr<Console>> consoles;
  std::atomic<int> stop{kStopNone};
  std::vector<std::unique_ptr<StopGate>> gates;
  std::vector<UnitResult> results;
};

// Refused before any port was touched: every unit says why, as a single
// job would, and ends failed.
void RefuseFirmware(Tray& tray, const FirmwareText& firmware,
                    std::vector<std::string> lines) {
  if (firmware.kind != FirmwareText::Kind::Unreadable)
    lines.push_back(HexCheckStatusLine(firmware.check));
  for (const std::unique_ptr<Console>& console : tray.consoles) {
    for (size_t k = 0; k < lines.size(); ++k) {
      console->StatusLine(lines[k]);
      // The conversion's refusal is its first line.
      if (k == 0 && firmware.notOpened) {
        console->JobEventHappened({JobEvent::Kind::FirmwareFileNotOpened, 0,
                                   tray.settings.firmware});
      }
    }
    console->StatusLine(kFileLoadingFailLine);
    console->Message(BoxStyle::Error, "Error", kFileLoadingFailBoxText);
  }
}

// Unit `i`'s job, on its own thread: the runner of a single port.
void ProgramUnit(Tray& tray, size_t i, const FirmwareText& firmware) {
  const auto unitStarted = std::chrono::steady_clock::now();
  const TraySettings& settings = tray.settings;
  UnitRun run("program", tray.units[i], *tray.consoles[i], tray.stop,
              *tray.gates[i]);
  DownloadJob job = run.Job(settings.baud, settings.signalType);
  job.firmwarePath = settings.firmware;
  job.verify = settings.verify;
  job.firmwareText = firmware.text;
  job.testBootloadersAllowed = settings.testBootloadersAllowed;
  UnitResult& result = tray.results[i];
  if (run.StartDownload(job)) {
    JobEnvironment env = run.Environment();
    std::string targetNote;
    DownloadWorker(std::make_unique<DownloadJob>(job), env, &result.outcome,
                   &targetNote, &result.report);
    run.Finish(targetNote, result.report.testBootloadersRefused);
  }
  result.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - unitStarted)
                         .count();
  tray.terminal->UnitEnded(i, EndedState(result.outcome));
}

// Every unit's job at once, the stop signals taken meanwhile.
void ProgramUnits(Tray& tray, const FirmwareText& firmware) {
  StopSignals stopSignals;
  RunWithStopSignals(
      stopSignals, tray.stop, tray.front,
      [&](int sig, int count) {
        return TrayStopNotice(sig, count, Names(tray.units, tray.gates));
      },
      [&] {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < tray.units.size(); ++i)
          threads.emplace_back([&, i] { ProgramUnit(tray, i, firmware); });
        for (std::thread& t : threads) t.join();
      });
}

// The JSON result of a tray: an array of every unit's object.
std::string TrayJson(const Tray& tray) {
  std::string text = "[";
  for (size_t i = 0; i < tray.units.size(); ++i) {
    const UnitResult& result = tray.results[i];
    ResultFields f;
    f.command = "program";
    f.port = tray.units[i].label;
    f.outcome = OutcomeName(result.outcome);
    f.exitStatus = UnitExitStatus(result.outcome);
    f.report = &result.report;
    f.firmwarePath = tray.settings.firmware;
    f.elapsedMs = result.elapsedMs;
    f.logPath = tray.settings.logPath;
    f.answers = &tray.consoles[i]->Answers();
    std::string object = ResultJson(f, 2);
    while (!object.empty() && object.back() == '\n') object.pop_back();
    text += (i == 0 ? "\n  " : ",\n  ") + object;
  }
  return text + "\n]\n";
}

}  // namespace

int RunTray(const TraySettings& settings) {
  Tray tray(settings);
  // The firmware file is read, descrambled and checked once, before any
  // port is touched; every job gets the same text.
  KeptLines kept;
  const FirmwareText firmware = ReadFirmwareText(settings.firmware, &kept);
  if (firmware.kind == FirmwareText::Kind::PlainHex && firmware.check.ok) {
    tray.front.Notice(PlainHexNotice("program", settings.firmware));
  }
  if (!firmware.Sound()) {
    RefuseFirmware(tray, firmware, kept.lines);
  } else {
    ProgramUnits(tray, firmware);
  }
  tray.terminal->EndBar();

  bool allProgrammed = true;
  for (const UnitResult& r : tray.results)
    allProgrammed &= r.outcome == DownloadOutcome::Programmed;
  const int status = allProgrammed ? 0 : (tray.stop.load() != 0 ? 130 : 1);
  tray.front.Plain(SummaryTable(tray.units, tray.results));
  if (!settings.json) return status;
  return WriteJsonResult("program", TrayJson(tray), status);
}
