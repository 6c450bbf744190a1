// The console front end shared by the subcommands that run a job on a
// port (program, identify): the status display, progress bar, process log
// and message boxes on the terminal, the channel of a port given by path,
// and the stop signals.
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

#include "download/download_job.h"
#include "download/firmware_file.h"
#include "download/program_start.h"
#include "download/handshake.h"
#include "output/process_log.h"
#include "output/sink.h"
#include "output/stop.h"
#include "serial/port_claim.h"
#include "serial/serial_port.h"

// The running job's stop request (StopLevel), raised by the main thread
// when a stop signal arrives.
inline std::atomic<int> g_stop{0};

// The console front end: status display, progress bar, process log and
// message boxes. Used by the worker thread, and by the main thread for the
// notices on stop signals (Notice); the output is drawn under one lock.
class Console final : public StatusSink, public OperatorPrompt {
 public:
  // `display` takes the status lines: standard output, or standard error
  // when standard output carries a machine-readable result.
  Console(std::string logPath, std::string firmwarePath, int answer,
          std::FILE* display = stdout)
      : logPath_(std::move(logPath)),
        firmwarePath_(std::move(firmwarePath)),
        answer_(answer),
        display_(display),
        barOnTty_(isatty(STDERR_FILENO) == 1),
        askOnTty_(isatty(STDIN_FILENO) == 1) {}

  ~Console() override { EndBar(); }

  void StatusLine(const std::string& text) override {
    Display(text);
    WriteProcessLog(logPath_, text);
    if (text == kBinFileOpenFailLine) {
      // The status line names neither the file nor the reason.
      const std::string reason = FirmwareOpenError(firmwarePath_);
      Notice("quorvel-flash program: cannot open the firmware file '" +
             firmwarePath_ + "' for reading and writing: " +
             (reason.empty() ? "it opens now, retry" : reason) + "\n");
    }
  }
  void DisplayOnly(const std::string& text) override { Display(text); }
  void LogLine(const std::string& text) override {
    WriteProcessLog(logPath_, text);
  }
  void Progress(int percent, const std::string& label) override {
    if (!barOnTty_) return;
    std::lock_guard<std::mutex> lock(out_);
    // The handshake reports every 5 ms: draw only what changed.
    if (barShown_ && percent == barPercent_ && label == barLabel_) return;
    barPercent_ = percent;
    barLabel_ = label;
    DrawBar();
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
  bool Ask(BoxStyle, const std::string& caption,
           const std::string& text) override {
    ShowBox(caption, text);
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

  // A line of the front end's own on standard error (from any thread).
  void Notice(const std::string& text) {
    std::lock_guard<std::mutex> lock(out_);
    HideBar();
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

  void EndBar() {
    std::lock_guard<std::mutex> lock(out_);
    if (barShown_) {
      std::fputs("\n", stderr);
      barShown_ = false;
    }
  }

 private:
  void Display(const std::string& text) {
    std::lock_guard<std::mutex> lock(out_);
    HideBar();
    std::fwrite(text.data(), 1, text.size(), display_);
    std::fflush(display_);
  }

  void ShowBox(const std::string& caption, const std::string& text) {
    Notice("[" + caption + "] " + text + "\n");
  }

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
    constexpr int kMaxBar = 30, kMinBar = 10;
    const int p = barPercent_ < 0 ? 0 : (barPercent_ > 100 ? 100 : barPercent_);
    // The label reads as the dialog's: label, percentage, "%".
    std::string tail = barLabel_ + std::to_string(barPercent_) + "%";
    const int room = TerminalColumns() - 3;
    const int barWidth =
        std::min(kMaxBar, room - 3 - static_cast<int>(tail.size()));
    std::string line;
    if (barWidth >= kMinBar) {
      const int filled = p * barWidth / 100;
      line = "[" + std::string(static_cast<size_t>(filled), '#') +
             std::string(static_cast<size_t>(barWidth - filled), '-') + "] ";
    }
    line += tail;
    if (static_cast<int>(line.size()) > room)
      line.resize(static_cast<size_t>(std::max(room, 0)));
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    barShown_ = true;
  }

  // Called with out_ held. Takes the bar off the line so that text can be
  // written; the next progress report draws it again.
  void HideBar() {
    if (barShown_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
      barShown_ = false;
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
  std::FILE* const display_;
  const bool barOnTty_;
  const bool askOnTty_;
  std::mutex out_;  // standard output and error, and the bar's state
  bool barShown_ = false;
  int barPercent_ = 0;
  std::string barLabel_;
};

// The channel of a port given as a device path: the job opens "its port"
// by number, so Open ignores the number and opens the path.
class PathChannel final : public CCommChannel {
 public:
  PathChannel(std::string path, OperatorPrompt& prompt, StatusSink* diag)
      : path_(std::move(path)), port_(prompt, diag) {}
  int Open(int, int baud, int signalType) override {
    return port_.OpenPath(path_, baud, signalType);
  }
  void Close() override { port_.Close(); }
  bool FlushTx() override { return port_.FlushTx(); }
  bool FlushRx() override { return port_.FlushRx(); }
  int Send(const uint8_t* data, int count) override {
    return port_.Send(data, count);
  }
  int Receive(uint8_t* buffer, int size) override {
    return port_.Receive(buffer, size);
  }
  int BytesAvailable() override { return port_.BytesAvailable(); }
  void SetStopGate(const StopGate* gate) override { port_.SetStopGate(gate); }
  CSerialPort& Port() { return port_; }

 private:
  std::string path_;
  CSerialPort port_;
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
// signal; `held` while the job finishes a bootloader before it stops.
inline std::string StopNotice(const std::string& command, int sig, int count,
                              bool held) {
  std::string text = "quorvel-flash " + command + ": " + SignalName(sig);
  if (count == 1 && held) {
    return text +
           ": the bootloader is being finished (a few seconds), then the job "
           "stops. A second Ctrl-C aborts now, at the risk of equipment that "
           "does not start.\n";
  }
  if (count == 1) {
    return text + ": the job stops at the next safe point. A second Ctrl-C "
                  "aborts at once.\n";
  }
  return text + (held ? ": aborting now; the bootloader is left incomplete "
                        "and the equipment may not start.\n"
                      : ": aborting now.\n");
}

// A fresh, closed channel to the job's port: by its path when the port was
// given as one (or as a device's name), else by its number.
inline std::unique_ptr<CCommChannel> MakeJobChannel(
    bool byPath, const std::string& devicePath, Console& console) {
  if (byPath) return std::make_unique<PathChannel>(devicePath, console, &console);
  return std::make_unique<CSerialPort>(console, &console);
}

// The port test before a job: the port is claimed for the job (the claim
// is kept) and opened and closed once. False with the reason otherwise;
// `busy` tells a port that is right but claimed by another program.
inline bool TestJobPort(PortClaim& claim, const std::string& devicePath,
                        bool byPath, const DownloadJob& job, Console& console,
                        std::string& reason, bool* busy = nullptr) {
  if (busy != nullptr) *busy = false;
  if (!ClaimJobPort(claim, devicePath, console, reason)) {
    if (busy != nullptr) *busy = true;
    return false;
  }
  std::unique_ptr<CCommChannel> channel =
      MakeJobChannel(byPath, devicePath, console);
  CSerialPort& port = byPath ? static_cast<PathChannel*>(channel.get())->Port()
                             : *static_cast<CSerialPort*>(channel.get());
  if (channel->Open(job.portNumber, job.baudRate, job.signalType) != 1) {
    reason = port.LastOpenError();
    return false;
  }
  channel->Close();
  return true;
}

// Runs `work` (the job) on a worker thread, which inherits the blocked stop
// signals, and takes those signals on this thread meanwhile. The first one
// asks for a stop at the next safe point (during the bootloader pass, at its
// end), the second aborts; each is answered on standard error at once. The
// request is raised before the gate is read, so a bootloader pass that
// begins meanwhile is named as such. A question waiting on the terminal
// sees the request within its poll slice.
inline void RunWithStopSignals(StopSignals& signals, Console& console,
                               const std::string& command,
                               const StopGate& gate,
                               const std::function<void()>& work) {
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    work();
    ended.store(true);
  });
  int seen = 0;
  while (!ended.load()) {
    const int sig = signals.Wait(20);
    if (sig == 0 || seen == 2) continue;
    ++seen;
    g_stop.store(seen == 1 ? kStopRequested : kStopAbort);
    console.Notice(StopNotice(command, sig, seen, gate.Held()));
  }
  worker.join();
}
