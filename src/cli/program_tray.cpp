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

}  // namespace

int RunTray(const TraySettings& settings) {
  const std::vector<PortArgument>& units = settings.units;
  const size_t n = units.size();
  std::FILE* display = settings.json ? stderr : stdout;
  auto terminal = std::make_shared<ConsoleTerminal>();
  // The run's own lines (stop notices) carry no port.
  Console front(settings.logPath, settings.answer, display,
                terminal, "", n);
  std::vector<std::unique_ptr<Console>> consoles;
  std::vector<std::string> names;
  for (const PortArgument& unit : units) names.push_back(unit.label);
  terminal->Units(names);
  for (size_t i = 0; i < n; ++i) {
    consoles.push_back(std::make_unique<Console>(
        settings.logPath, settings.answer, display,
        terminal, units[i].label + ": ", i));
    consoles.back()->SetForce(settings.force);
    consoles.back()->SetQuiet(settings.quiet);
  }

  // The firmware file is read, descrambled and checked once, before any
  // port is touched; every job gets the same text.
  KeptLines kept;
  const FirmwareText firmware = ReadFirmwareText(settings.firmware, &kept);
  if (firmware.kind == FirmwareText::Kind::PlainHex && firmware.check.ok) {
    front.Notice(PlainHexNotice("program", settings.firmware));
  }

  std::vector<UnitResult> results(n);
  std::atomic<int> stop{kStopNone};
  std::vector<std::unique_ptr<StopGate>> gates;
  for (size_t i = 0; i < n; ++i)
    gates.push_back(std::make_unique<StopGate>(&stop));

  if (!firmware.Sound()) {
    // Refused before any port was touched: every unit says why, as a single
    // job would, and ends failed.
    if (firmware.kind != FirmwareText::Kind::Unreadable)
      kept.lines.push_back(HexCheckStatusLine(firmware.check));
    for (size_t i = 0; i < n; ++i) {
      for (const std::string& line : kept.lines) {
        consoles[i]->StatusLine(line);
        // The conversion's refusal is its first line.
        if (firmware.notOpened && &line == &kept.lines.front()) {
          consoles[i]->JobEventHappened(
              {JobEvent::Kind::FirmwareFileNotOpened, 0, settings.firmware});
        }
      }
      consoles[i]->StatusLine(kFileLoadingFailLine);
      consoles[i]->Message(BoxStyle::Error, "Error", kFileLoadingFailBoxText);
    }
  } else {
    StopSignals stopSignals;
    RunWithStopSignals(
        stopSignals, stop, front,
        [&](int sig, int count) {
          return TrayStopNotice(sig, count, Names(units, gates));
        },
        [&] {
          std::vector<std::thread> threads;
          for (size_t i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
              const auto unitStarted = std::chrono::steady_clock::now();
              const PortArgument& unit = units[i];
              Console& console = *consoles[i];
              UnitRun run("program", unit, console, stop, *gates[i]);
              DownloadJob job = run.Job(settings.baud, settings.signalType);
              job.firmwarePath = settings.firmware;
              job.verify = settings.verify;
              job.firmwareText = firmware.text;
              job.testBootloadersAllowed = settings.testBootloadersAllowed;
              UnitResult& result = results[i];
              if (run.StartDownload(job)) {
                JobEnvironment env = run.Environment();
                std::string targetNote;
                DownloadWorker(std::make_unique<DownloadJob>(job), env,
                               &result.outcome, &targetNote, &result.report);
                run.Finish(targetNote, result.report.testBootloadersRefused);
              }
              result.elapsedMs =
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - unitStarted)
                      .count();
              terminal->UnitEnded(i, EndedState(result.outcome));
            });
          }
          for (std::thread& t : threads) t.join();
        });
  }
  terminal->EndBar();

  bool allProgrammed = true;
  for (const UnitResult& r : results)
    allProgrammed &= r.outcome == DownloadOutcome::Programmed;
  int status = allProgrammed ? 0 : (stop.load() != 0 ? 130 : 1);

  front.Plain(SummaryTable(units, results));
  if (settings.json) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) {
      ResultFields f;
      f.command = "program";
      f.port = units[i].label;
      f.outcome = OutcomeName(results[i].outcome);
      f.exitStatus = UnitExitStatus(results[i].outcome);
      f.report = &results[i].report;
      f.firmwarePath = settings.firmware;
      f.elapsedMs = results[i].elapsedMs;
      f.logPath = settings.logPath;
      f.answers = &consoles[i]->Answers();
      std::string object = ResultJson(f, 2);
      while (!object.empty() && object.back() == '\n') object.pop_back();
      text += (i == 0 ? "\n  " : ",\n  ") + object;
    }
    text += "\n]\n";
    status = WriteJsonResult("program", text, status);
  }
  return status;
}
