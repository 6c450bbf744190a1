// The console front end shared by the subcommands that run a job on a
// port (program, identify): the status display, progress bar, process log
// and message boxes on the terminal, the job's channel and port test, and
// the stop signals.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/line_ends.h"
#include "cli/tray_lines.h"
#include "cli/json_out.h"
#include "download/bootloader_update.h"
#include "download/download_job.h"
#include "download/firmware_file.h"
#include "download/program_start.h"
#include "download/handshake.h"
#include "output/process_log.h"
#include "output/sink.h"
#include "output/stop.h"
#include "serial/port_claim.h"
#include "serial/channel_factory.h"

// The running job's stop request (StopLevel), raised by the main thread
// when a stop signal arrives.
inline std::atomic<int> g_stop{0};

// What the consoles of one run share: standard output and error, drawn
// under one lock, and the progress bar on the terminal. A single job's bar
// reads as the dialog's (label, percentage, "%"); with several jobs (a tray
// of units) the line holds each unit's state (TrayProgressLine).
class ConsoleTerminal {
 public:
  ConsoleTerminal() : barOnTty_(isatty(STDERR_FILENO) == 1) {}

  using UnitState = tray_lines::UnitProgress::State;

  std::mutex& Lock() { return out_; }
  bool BarOnTty() const { return barOnTty_; }

  // Called with Lock() held. `slot` is the job's place on the line, `name`
  // its label there ("" for a single job).
  void SetProgress(size_t slot, const std::string& name, int percent,
                   const std::string& label) {
    if (slots_.size() <= slot) slots_.resize(slot + 1);
    Slot& s = slots_[slot];
    // A unit whose job has ended keeps how it ended.
    if (s.state != UnitState::Waiting && s.state != UnitState::Running)
      return;
    // The handshake reports every 5 ms: draw only what changed.
    if (barShown_ && s.shown && percent == s.percent && label == s.label)
      return;
    s.shown = true;
    s.state = UnitState::Running;
    s.name = name;
    s.percent = percent;
    s.label = label;
    DrawBar();
  }

  // A tray's units, named in the order of the ports: each is on the line
  // from the start, waiting until its job reports progress.
  void Units(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(out_);
    slots_.resize(std::max(slots_.size(), names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
      slots_[i].shown = true;
      slots_[i].name = names[i];
    }
  }

  // A tray's unit has ended (Done, Failed or Stopped): the line shows that
  // instead of its last percentage.
  void UnitEnded(size_t slot, UnitState state) {
    std::lock_guard<std::mutex> lock(out_);
    if (slots_.size() <= slot) slots_.resize(slot + 1);
    slots_[slot].shown = true;
    slots_[slot].state = state;
    if (barOnTty_) DrawBar();
  }

  // Called with Lock() held. Takes the bar off the line so that text can be
  // written; the next progress report draws it again.
  void HideBar() {
    if (barShown_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
      barShown_ = false;
    }
  }

  void EndBar() {
    std::lock_guard<std::mutex> lock(out_);
    if (barShown_) {
      std::fputs("\n", stderr);
      barShown_ = false;
    }
  }

 private:
  struct Slot {
    bool shown = false;
    UnitState state = UnitState::Waiting;
    std::string name;
    int percent = 0;
    std::string label;
  };

  // The terminal's width in columns (80 when it cannot be read).
  static int TerminalColumns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
      return ws.ws_col;
    return 80;
  }

  // Called with out_ held. The bar keeps to one line of the terminal as it
  // is now, and leaves the last three columns free: the line never wraps,
  // also not when the terminal echoes "^C" after it, so taking the bar off
  // takes the echo with it. The bar narrows first, then goes, then the
  // label is cut.
  void DrawBar() {
    const int room = TerminalColumns() - 3;
    std::string line;
    if (slots_.size() == 1 && slots_[0].name.empty()) {
      constexpr int kMaxBar = 30, kMinBar = 10;
      const Slot& s = slots_[0];
      const int p = s.percent < 0 ? 0 : (s.percent > 100 ? 100 : s.percent);
      // The label reads as the dialog's: label, percentage, "%".
      std::string tail = s.label + std::to_string(s.percent) + "%";
      const int barWidth =
          std::min(kMaxBar, room - 3 - static_cast<int>(tail.size()));
      if (barWidth >= kMinBar) {
        const int filled = p * barWidth / 100;
        line = "[" + std::string(static_cast<size_t>(filled), '#') +
               std::string(static_cast<size_t>(barWidth - filled), '-') + "] ";
      }
      line += tail;
      if (static_cast<int>(line.size()) > room)
        line.resize(static_cast<size_t>(std::max(room, 0)));
    } else {
      // Several units: each one's state, in the order of the ports.
      std::vector<tray_lines::UnitProgress> units;
      for (const Slot& s : slots_) {
        if (!s.shown) continue;
        units.push_back({s.name, s.state, s.percent});
      }
      line = tray_lines::TrayProgressLine(units, room);
    }
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    barShown_ = true;
  }

  const bool barOnTty_;
  std::mutex out_;  // standard output and error, and the bar's state
  bool barShown_ = false;
  std::vector<Slot> slots_;
};

// `prefix` put before every line of `text` (a line ends with '\n'); `text`
// itself when the prefix is empty.
inline std::string PrefixLines(const std::string& prefix,
                               const std::string& text) {
  if (prefix.empty() || text.empty()) return text;
  std::string out;
  out.reserve(text.size() + prefix.size());
  bool lineStart = true;
  for (char c : text) {
    if (lineStart) out += prefix;
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

// The console front end: status display, progress bar, process log and
// message boxes. Used by the worker thread, and by the main thread for the
// notices on stop signals (Notice); the output is drawn under one lock.
//
// In a tray of units every job has a console of its own, all on one
// terminal: each line a unit's console writes, on standard output and
// standard error alike, starts with the unit's prefix ("COM5: "), and so
// does the text of each of its log records. Without a prefix the console
// writes exactly what a single job writes.
class Console final : public StatusSink, public OperatorPrompt {
 public:
  // `display` takes the status lines: standard output, or standard error
  // when standard output carries a machine-readable result.
  Console(std::string logPath, std::string firmwarePath, int answer,
          std::FILE* display = stdout)
      : Console(std::move(logPath), std::move(firmwarePath), answer, display,
                std::make_shared<ConsoleTerminal>(), "", 0) {}

  // A unit's console in a tray: `terminal` shared with the other units,
  // `prefix` before its lines and log records, `slot` its place on the
  // progress line.
  Console(std::string logPath, std::string firmwarePath, int answer,
          std::FILE* display, std::shared_ptr<ConsoleTerminal> terminal,
          std::string prefix, size_t slot)
      : logPath_(std::move(logPath)),
        firmwarePath_(std::move(firmwarePath)),
        answer_(answer),
        display_(display),
        askOnTty_(isatty(STDIN_FILENO) == 1),
        terminal_(std::move(terminal)),
        prefix_(std::move(prefix)),
        slot_(slot) {}

  ~Console() override { EndBar(); }

  void StatusLine(const std::string& text) override {
    Display(text);
    WriteProcessLog(logPath_, prefix_ + text);
    if (text == kBinFileOpenFailLine) {
      // The status line names neither the file nor the reason.
      const std::string reason = FirmwareOpenError(firmwarePath_);
      Notice("quorvel-flash program: cannot open the firmware file '" +
             firmwarePath_ + "' for reading: " +
             (reason.empty() ? "it opens now, retry" : reason) + "\n");
    }
  }
  void DisplayOnly(const std::string& text) override {
    // The dialog's line for a port test that failed says nothing of why,
    // and is no more true than any other guess: on the command line the
    // port's own reason follows instead (the log keeps "Port Open Fail").
    if (text == kChannelAlreadyOpenLine) return;
    Display(text);
  }
  void LogLine(const std::string& text) override {
    WriteProcessLog(logPath_, prefix_ + text);
  }
  void Progress(int percent, const std::string& label) override {
    if (quiet_ || !terminal_->BarOnTty()) return;
    std::lock_guard<std::mutex> lock(terminal_->Lock());
    std::string name = prefix_;
    while (!name.empty() && (name.back() == ' ' || name.back() == ':'))
      name.pop_back();
    terminal_->SetProgress(slot_, name, percent, label);
  }

  void Message(BoxStyle, const std::string& caption,
               const std::string& text) override {
    ShowBox(caption, text);
    if (text == kNoTargetBoxText) {
      Notice(
          "hint: no bootloader answered within 10 s. Check that the "
          "equipment is powered and the cable connected, the interface type "
          "(--interface 0: Tx/Rx/Gnd, built-in USB; 1: signal/Vcc/Gnd) and "
          "the rate (--baud). The bootloader answers only after the preamble "
          "has reset the running equipment: it must be running its "
          "application when the job starts.\n");
    }
  }
  bool Ask(BoxStyle style, const std::string& caption,
           const std::string& text) override {
    ShowBox(caption, text);
    const std::string question = QuestionName(style, caption);
    // A file for another product, or a bootloader for a unit of unknown
    // product, risks the equipment: --yes does not answer it, only --force
    // (or the operator on the terminal, for the product code) does.
    const bool risky = question == "product_code" ||
                       question == "unknown_product_bootloader";
    if (risky && force_) {
      Notice("[Yes/No] Yes (--force)\n");
      answers_.push_back({question, "forced"});
      return true;
    }
    if (risky && answer_ >= 0 &&
        (answer_ > 0 || question == "unknown_product_bootloader" ||
         !askOnTty_)) {
      const char* why = answer_ > 0 ? " (--yes does not answer this question)"
                        : !askOnTty_ ? " (no terminal to ask)"
                                     : "";
      Notice(std::string("[Yes/No] No") + why +
             ": use --force to write it anyway\n");
      answers_.push_back({question, "refused"});
      return false;
    }
    const bool yes = AskAnswer();
    answers_.push_back({question, yes ? "yes" : "no"});
    return yes;
  }

  // Makes --force answer the questions that --yes does not (program only).
  void SetForce(bool force) { force_ = force; }
  // --quiet: no progress bar, and of the status lines only the errors and
  // the result; the log still gets every line.
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  // The questions asked so far and their answers, in order. Read once the
  // job has ended.
  const std::vector<QuestionAnswer>& Answers() const { return answers_; }

  // The name of a question of the job in the JSON result.
  static std::string QuestionName(BoxStyle style, const std::string& caption) {
    if (caption == "Product Code") {
      return style == BoxStyle::WarningQuestion ? "product_code" : "app_version";
    }
    if (caption == kUnknownProductBootCaption &&
        style == BoxStyle::WarningQuestionDefaultNo) {
      return "unknown_product_bootloader";
    }
    return "other";
  }

  // A line of the front end's own on standard error (from any thread).
  void Notice(const std::string& text) {
    const std::string shown = PrefixLines(prefix_, ConsoleLineEnds(text));
    std::lock_guard<std::mutex> lock(terminal_->Lock());
    terminal_->HideBar();
    std::fflush(stdout);
    std::fputs(shown.c_str(), stderr);
    std::fflush(stderr);
  }

  // A line on the display's stream (standard output, or standard error
  // with --json), without this console's prefix.
  void Plain(const std::string& text) {
    const std::string shown = ConsoleLineEnds(text);
    std::lock_guard<std::mutex> lock(terminal_->Lock());
    terminal_->HideBar();
    std::fwrite(shown.data(), 1, shown.size(), display_);
    std::fflush(display_);
  }

  void EndBar() { terminal_->EndBar(); }

 private:
  void Display(const std::string& text) {
    if (quiet_ && !QuietShows(text)) return;
    const std::string shown = PrefixLines(prefix_, ConsoleLineEnds(text));
    std::lock_guard<std::mutex> lock(terminal_->Lock());
    terminal_->HideBar();
    std::fwrite(shown.data(), 1, shown.size(), display_);
    std::fflush(display_);
  }

  // What --quiet still shows of the status lines: the errors, and the
  // line that ends the job, whether it stops ("... Download Process
  // Stop!") or succeeds ("Successfully Done !!").
  static bool QuietShows(const std::string& text) {
    return text.rfind("[Error] : ", 0) == 0 ||
           text.find("Download Process Stop!") != std::string::npos ||
           text.find("Successfully Done !!") != std::string::npos;
  }

  void ShowBox(const std::string& caption, const std::string& text) {
    Notice("[" + caption + "] " + text + "\n");
  }

  // --yes, --no, the terminal, or No without one.
  bool AskAnswer() {
    if (answer_ != 0) {
      Notice(std::string("[Yes/No] ") + (answer_ > 0 ? "Yes (--yes)\n"
                                                     : "No (--no)\n"));
      return answer_ > 0;
    }
    if (!askOnTty_) {
      Notice("[Yes/No] No (no terminal to ask)\n");
      return false;
    }
    // Anything but yes or no asks again, three times at most; then No.
    constexpr int kReasks = 3;
    for (int asked = 0;; ++asked) {
      Notice(asked == 0 ? "[Yes/No] " : "Please answer yes or no. [Yes/No] ");
      std::string line;
      if (!ReadAnswer(line)) {
        Notice("\n");
        return false;
      }
      for (char& c : line) c = static_cast<char>(std::tolower(
                               static_cast<unsigned char>(c)));
      if (line == "y" || line == "yes") return true;
      if (line == "n" || line == "no") return false;
      if (asked == kReasks) {
        Notice("No answer understood: No.\n");
        return false;
      }
    }
  }

  // One line from the terminal; false on end of input or when a stop
  // request interrupts the wait.
  static bool ReadAnswer(std::string& line) {
    for (;;) {
      if (g_stop.load() != 0) return false;
      pollfd pfd{STDIN_FILENO, POLLIN, 0};
      const int r = poll(&pfd, 1, 100);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      char c;
      const ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (c == '\n') break;
      if (c != '\r') line.push_back(c);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    return true;
  }

  const std::string logPath_;
  const std::string firmwarePath_;
  const int answer_;  // 1 --yes, -1 --no, 0 ask
  bool force_ = false;
  bool quiet_ = false;
  std::vector<QuestionAnswer> answers_;
  std::FILE* const display_;
  const bool askOnTty_;
  const std::shared_ptr<ConsoleTerminal> terminal_;
  const std::string prefix_;
  const size_t slot_;
};

// The stop signals of a running job: SIGINT (Ctrl-C), SIGTERM and SIGHUP
// (the terminal went away). They are blocked in every thread while the
// object lives and taken by the main thread with Wait(), which tells the
// operator at once what the stop will do. SIGQUIT keeps its default.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, &oldMask_);
  }
  ~StopSignals() {
    // Signals that arrived when no job ran any more are dropped rather than
    // delivered with their default action once unblocked.
    const timespec now{0, 0};
    while (sigtimedwait(&set_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The next stop signal within `ms`, or 0.
  int Wait(int ms) {
    const timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    const int sig = sigtimedwait(&set_, nullptr, &wait);
    return sig > 0 ? sig : 0;
  }

 private:
  sigset_t set_;
  sigset_t oldMask_;
};

inline const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupted (Ctrl-C)";
    case SIGTERM:
      return "terminated (SIGTERM)";
    case SIGHUP:
      return "hang-up (SIGHUP)";
    default:
      return "signal";
  }
}

// What the operator is told at once on the first and the second stop
// signal; `held` while the job finishes a bootloader before it stops, which
// takes `wait` (see ExpectedWaitText).
inline std::string StopNotice(const std::string& command, int sig, int count,
                              bool held,
                              const std::string& wait = "a few seconds") {
  std::string text = "quorvel-flash " + command + ": " + SignalName(sig);
  if (count == 1 && held) {
    return text + ": the bootloader is being finished (" + wait +
           "), then the job stops. A second Ctrl-C aborts now, at the risk "
           "of equipment that does not start.\n";
  }
  if (count == 1) {
    return text + ": the job stops at the next safe point. A second Ctrl-C "
                  "aborts at once.\n";
  }
  return text + (held ? ": aborting now; the bootloader is left incomplete "
                        "and the equipment may not start.\n"
                      : ": aborting now.\n");
}

// A fresh, closed channel to the job's port, as its --port resolved.
inline std::unique_ptr<CCommChannel> MakeJobChannel(const PortAddress& port,
                                                    Console& console) {
  return MakePortChannel(port, console, &console);
}

// The port test before a job: the port is claimed for the job (the claim
// is kept) and opened and closed once. False with the reason otherwise;
// `busy` tells a port that is right but claimed by another program.
inline bool TestJobPort(PortClaim& claim, const PortAddress& port,
                        const DownloadJob& job, Console& console,
                        std::string& reason, bool* busy = nullptr) {
  if (busy != nullptr) *busy = false;
  if (!ClaimJobPort(claim, port, console, reason)) {
    if (busy != nullptr) *busy = true;
    return false;
  }
  std::unique_ptr<CCommChannel> channel = MakeJobChannel(port, console);
  if (channel->Open(job.baudRate, job.signalType) != 1) {
    reason = channel->LastError();
    return false;
  }
  channel->Close();
  return true;
}

// What a stop signal does once a stop has been asked for: SIGINT and
// SIGTERM abort, SIGHUP never does. Closing a terminal hangs up the job
// twice (the kernel's SIGHUP, then the shell passes its own on), and
// neither is the operator's wish to cut a bootloader short; a SIGHUP is
// always the stop request, however often it comes. Whichever signal asked
// for the stop, a SIGINT or SIGTERM after it aborts: a person or a program
// that means it can still end a job whose terminal has gone.
inline bool SignalAborts(int sig) { return sig == SIGINT || sig == SIGTERM; }

// A notice of the front end's own as a log record: its line end as the
// status lines end theirs.
inline std::string NoticeRecord(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text + "\r\n";
}

// Runs `work` (the job, or the jobs of a tray) on a worker thread, which
// inherits the blocked stop signals, and takes those signals on this thread
// meanwhile. The first one asks for a stop at the next safe point (during
// the bootloader pass, at its end), a later SIGINT or SIGTERM aborts (see
// SignalAborts; further signals change nothing and are not answered). The
// stop and the abort are each answered once on standard error at once with
// `notice(signal, count)` (count 1 for the stop, 2 for the abort), and the
// notice is also a record of the process log. The stop request is raised
// before `notice` is called, so a bootloader pass that begins meanwhile is
// named as such; the abort only after it, because an abort ends the
// bootloader writing at once and the notice must still see that it was
// cut. A question waiting on the terminal sees the request within its poll
// slice.
inline void RunWithStopSignals(
    StopSignals& signals, Console& console,
    const std::function<std::string(int sig, int count)>& notice,
    const std::function<void()>& work) {
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    work();
    ended.store(true);
  });
  bool stopping = false;
  bool aborted = false;
  while (!ended.load()) {
    const int sig = signals.Wait(20);
    if (sig == 0 || aborted) continue;
    std::string text;
    if (!stopping) {
      stopping = true;
      g_stop.store(kStopRequested);
      text = notice(sig, 1);
    } else if (SignalAborts(sig)) {
      aborted = true;
      text = notice(sig, 2);
      g_stop.store(kStopAbort);
    } else {
      continue;
    }
    console.Notice(text);
    console.LogLine(NoticeRecord(text));
  }
  worker.join();
}

// The same for a single job whose bootloader writing `gate` tells.
inline void RunWithStopSignals(StopSignals& signals, Console& console,
                               const std::string& command,
                               const StopGate& gate,
                               const std::function<void()>& work) {
  RunWithStopSignals(
      signals, console,
      [&](int sig, int count) {
        return StopNotice(command, sig, count, gate.Held(),
                          ExpectedWaitText(gate));
      },
      work);
}
