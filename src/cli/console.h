// The console front end shared by the subcommands that run a job on a
// port (program, identify): the status display, progress bar, process log
// and message boxes on the terminal. Its platform part is terminal.h.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/json_out.h"
#include "cli/tray_lines.h"
#include "download/job_events.h"
#include "output/sink.h"

// What the consoles of one run share: standard output and error, drawn
// under one lock, and the progress bar on the terminal. A single job's bar
// reads as the dialog's (label, percentage, "%"); with several jobs (a tray
// of units) the line holds each unit's state (TrayProgressLine).
class ConsoleTerminal {
 public:
  ConsoleTerminal();

  using UnitState = tray_lines::UnitProgress::State;

  std::mutex& Lock() { return out_; }
  // The order of what the consoles on this terminal say and log: held
  // around a status line's display and record, so that a line said under
  // it is said and logged whole before or after another.
  std::mutex& Records() { return records_; }
  bool BarOnTty() const { return barOnTty_; }

  // Called with Lock() held. `slot` is the job's place on the line, `name`
  // its label there ("" for a single job).
  void SetProgress(size_t slot, const std::string& name, int percent,
                   const std::string& label);

  // A tray's units, named in the order of the ports: each is on the line
  // from the start, waiting until its job reports progress.
  void Units(const std::vector<std::string>& names);

  // A tray's unit has ended (Done, Failed or Stopped): the line shows that
  // instead of its last percentage.
  void UnitEnded(size_t slot, UnitState state);

  // Called with Lock() held. Takes the bar off the line so that text can be
  // written; the next progress report draws it again.
  void HideBar();

  void EndBar();

 private:
  struct Slot {
    bool shown = false;
    UnitState state = UnitState::Waiting;
    std::string name;
    int percent = 0;
    std::string label;
  };

  void DrawBar();

  const bool barOnTty_;
  std::mutex out_;  // standard output and error, and the bar's state
  std::mutex records_;  // taken before out_, never after
  bool barShown_ = false;
  std::vector<Slot> slots_;
};

// `prefix` put before every line of `text` (a line ends with '\n'); `text`
// itself when the prefix is empty.
std::string PrefixLines(const std::string& prefix, const std::string& text);

// The console front end: status display, progress bar, process log and
// message boxes. Used by the worker thread, and by the main thread for the
// notices on stop signals (Notice); the output is drawn under one lock.
//
// In a tray of units every job has a console of its own, all on one
// terminal: each line a unit's console writes, on standard output and
// standard error alike, starts with the unit's prefix ("COM5: "), and so
// does the text of each of its log records. Without a prefix the console
// writes exactly what a single job writes.
class Console final : public StatusSink,
                      public OperatorPrompt,
                      public JobEvents {
 public:
  // `display` takes the status lines: standard output, or standard error
  // when standard output carries a machine-readable result.
  Console(std::string logPath, int answer, std::FILE* display = stdout);

  // A unit's console in a tray: `terminal` shared with the other units,
  // `prefix` before its lines and log records, `slot` its place on the
  // progress line.
  Console(std::string logPath, int answer, std::FILE* display,
          std::shared_ptr<ConsoleTerminal> terminal,
          std::string prefix, size_t slot);

  ~Console() override;

  void StatusLine(const std::string& text) override;
  void DisplayOnly(const std::string& text) override;
  void LogLine(const std::string& text) override;
  void Progress(int percent, const std::string& label) override;
  // The console's own words after what the job reported: the reason a
  // firmware file cannot be opened, the hint when no bootloader answered.
  void JobEventHappened(const JobEvent& event) override;

  void Message(BoxStyle, const std::string& caption,
               const std::string& text) override;
  bool Ask(BoxStyle style, const std::string& caption,
           const std::string& text) override;

  // Makes --force answer the questions that --yes does not (program only).
  void SetForce(bool force) { force_ = force; }
  // --quiet: no progress bar, and of the status lines only the errors and
  // the result; the log still gets every line.
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  // The job's stop request: a question waiting on the terminal gives up
  // (No) when it is raised.
  void SetStopRequest(const std::atomic<int>* stop) { stop_ = stop; }
  // The questions asked so far and their answers, in order. Read once the
  // job has ended.
  const std::vector<QuestionAnswer>& Answers() const { return answers_; }

  // The name of a question of the job in the JSON result.
  static std::string QuestionName(BoxStyle style, const std::string& caption);

  // A line of the front end's own on standard error (from any thread).
  void Notice(const std::string& text);

  // A notice that is also logged, made by `make` with no status line said
  // or logged in between: what `make` sets off (a stop request, say) is
  // told before anything it leads the job to say. `make` must not use
  // this console.
  void NoticeAndLog(const std::function<std::string()>& make,
                    const std::function<std::string(const std::string&)>& record);

  // A line on the display's stream (standard output, or standard error
  // with --json), without this console's prefix.
  void Plain(const std::string& text);

  void EndBar() { terminal_->EndBar(); }

 private:
  void Display(const std::string& text);
  static bool QuietShows(const std::string& text);
  void ShowBox(const std::string& caption, const std::string& text);
  bool AskAnswer();

  const std::string logPath_;
  const int answer_;  // 1 --yes, -1 --no, 0 ask
  bool force_ = false;
  bool quiet_ = false;
  const std::atomic<int>* stop_ = nullptr;
  std::vector<QuestionAnswer> answers_;
  std::FILE* const display_;
  const bool askOnTty_;
  const std::shared_ptr<ConsoleTerminal> terminal_;
  const std::string prefix_;
  const size_t slot_;
};
