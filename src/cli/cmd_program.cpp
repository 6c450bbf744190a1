// quorvel-flash program: the "Program" button on the command line.
//
//   quorvel-flash program FIRMWARE [--port COM4|4|/dev/...] [--baud 115200]
//       [--interface 0|1] [--yes|--no] [--log PATH] [--trace-rows FILE]
//
// Status lines go to standard output exactly as the status display shows
// them (and to the process log); message boxes go to standard error as
// caption and text; questions are answered by --yes / --no, else asked on
// the terminal, else answered No. Exit status: 0 programmed, 1 any stop or
// failure, 2 usage error, 130 interrupted (Ctrl-C or SIGTERM: the job ends at
// its next safe point and closes the port; a bootloader being written is
// finished first, unless a second Ctrl-C or SIGTERM aborts it).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "download/download_job.h"
#include "download/program_start.h"
#include "output/process_log.h"
#include "output/sink.h"
#include "serial/port_claim.h"
#include "serial/port_names.h"
#include "serial/serial_port.h"

namespace {

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first Ctrl-C or SIGTERM asks the job to stop at its next safe point
// (while a bootloader is being written, at its end); the next one aborts.
void OnSignal(int) {
  g_stop.store(g_stop.load() >= kStopRequested ? kStopAbort : kStopRequested);
}

const char kUsage[] =
    "usage: quorvel-flash program FIRMWARE [--port COM4|4|/dev/...]\n"
    "           [--baud 115200] [--interface 0|1] [--yes|--no] [--log PATH]\n"
    "           [--trace-rows FILE]\n"
    "\n"
    "  --port        port number (COM4, 4) or device path; default COM4\n"
    "  --baud        1200 2400 4800 9600 19200 38400 57600 115200;\n"
    "                default 115200\n"
    "  --interface   0: 1:Tx 2:Rx 3:Gnd (Built-in USB), 1: 1:Signal 2:Vcc\n"
    "                3:Gnd; default 0\n"
    "  --yes, --no   answer the download's questions; default: ask on the\n"
    "                terminal, No without one\n"
    "  --log         process log file; default ProcssLog.log beside the\n"
    "                program, or in ~/.local/state/quorvel/ when that folder\n"
    "                cannot be written\n"
    "  --trace-rows  write a trace of every row write to FILE\n"
    "\n"
    "exit status: 0 programmed, 1 stopped or failed, 2 usage error,\n"
    "130 interrupted\n"
    "\n"
    "Ctrl-C (or SIGTERM) stops the download at its next safe point; a\n"
    "bootloader being written is finished first. A second Ctrl-C aborts at\n"
    "once, at the risk of equipment that does not start.\n";

int UsageError(const std::string& why) {
  std::fprintf(stderr, "quorvel-flash program: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

// The console front end: status display, progress bar, process log and
// message boxes. Used by the worker thread only (and by the main thread
// before the worker starts).
class Console final : public StatusSink, public OperatorPrompt {
 public:
  Console(std::string logPath, int answer)
      : logPath_(std::move(logPath)),
        answer_(answer),
        barOnTty_(isatty(STDERR_FILENO) == 1),
        askOnTty_(isatty(STDIN_FILENO) == 1) {}

  ~Console() override { EndBar(); }

  void StatusLine(const std::string& text) override {
    Display(text);
    WriteProcessLog(logPath_, text);
  }
  void DisplayOnly(const std::string& text) override { Display(text); }
  void LogLine(const std::string& text) override {
    WriteProcessLog(logPath_, text);
  }
  void Progress(int percent, const std::string& label) override {
    if (!barOnTty_) return;
    // The handshake reports every 5 ms: draw only what changed.
    if (barShown_ && percent == barPercent_ && label == barLabel_) return;
    barPercent_ = percent;
    barLabel_ = label;
    DrawBar();
  }

  void Message(BoxStyle, const std::string& caption,
               const std::string& text) override {
    ShowBox(caption, text);
  }
  bool Ask(BoxStyle, const std::string& caption,
           const std::string& text) override {
    ShowBox(caption, text);
    if (answer_ != 0) {
      std::fprintf(stderr, "[Yes/No] %s (%s)\n", answer_ > 0 ? "Yes" : "No",
                   answer_ > 0 ? "--yes" : "--no");
      return answer_ > 0;
    }
    if (!askOnTty_) {
      std::fputs("[Yes/No] No (no terminal to ask)\n", stderr);
      return false;
    }
    std::fputs("[Yes/No] ", stderr);
    std::fflush(stderr);
    std::string line;
    if (!ReadAnswer(line)) {
      std::fputs("\n", stderr);
      return false;
    }
    return line == "y" || line == "Y" || line == "yes" || line == "Yes" ||
           line == "YES";
  }

  void EndBar() {
    if (barShown_) {
      std::fputs("\n", stderr);
      barShown_ = false;
    }
  }

 private:
  void Display(const std::string& text) {
    HideBar();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  void ShowBox(const std::string& caption, const std::string& text) {
    HideBar();
    std::fflush(stdout);
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
  }

  void DrawBar() {
    constexpr int kWidth = 30;
    const int p = barPercent_ < 0 ? 0 : (barPercent_ > 100 ? 100 : barPercent_);
    const int filled = p * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '-');
    // The label reads as the dialog's: label, percentage, "%".
    std::fprintf(stderr, "\r\033[K[%s] %s%d%%", bar.c_str(),
                 barLabel_.c_str(), barPercent_);
    std::fflush(stderr);
    barShown_ = true;
  }

  // Takes the bar off the line so that text can be written; the next
  // progress report draws it again.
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
  const int answer_;  // 1 --yes, -1 --no, 0 ask
  const bool barOnTty_;
  const bool askOnTty_;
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

bool ParseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

struct Args {
  std::string firmware;
  bool haveFirmware = false;
  std::string port = "COM4";
  int baud = 115200;
  int signalType = 0;
  int answer = 0;
  std::string logPath;
  std::string tracePath;
};

// 0 parsed, 2 usage error (reported), -1 help shown.
int ParseArgs(int argc, char** argv, Args& args) {
  bool sawYes = false, sawNo = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasInlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInlineValue = true;
      }
    }
    auto takeValue = [&](std::string& out) -> bool {
      if (hasInlineValue) {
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
      if (!takeValue(args.port)) return UsageError("--port needs a value");
    } else if (arg == "--baud") {
      std::string v;
      if (!takeValue(v) || !ParseInt(v, args.baud)) {
        return UsageError("--baud needs a number");
      }
      bool known = false;
      for (int k = 0; k < 8; ++k) known |= BaudRateForIndex(k) == args.baud;
      if (!known) return UsageError("unsupported baud rate '" + v + "'");
    } else if (arg == "--interface") {
      std::string v;
      if (!takeValue(v) || (v != "0" && v != "1")) {
        return UsageError("--interface takes 0 or 1");
      }
      args.signalType = v == "1" ? 1 : 0;
    } else if (arg == "--yes" && !hasInlineValue) {
      sawYes = true;
      args.answer = 1;
    } else if (arg == "--no" && !hasInlineValue) {
      sawNo = true;
      args.answer = -1;
    } else if (arg == "--log") {
      if (!takeValue(args.logPath) || args.logPath.empty()) {
        return UsageError("--log needs a path");
      }
    } else if (arg == "--trace-rows") {
      if (!takeValue(args.tracePath) || args.tracePath.empty()) {
        return UsageError("--trace-rows needs a file");
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg + "'");
    } else if (!args.haveFirmware) {
      args.firmware = arg;
      args.haveFirmware = true;
    } else {
      return UsageError("more than one firmware file given");
    }
  }
  if (sawYes && sawNo) return UsageError("--yes and --no exclude each other");
  if (!args.haveFirmware) return UsageError("no firmware file given");
  return 0;
}

}  // namespace

int RunProgram(int argc, char** argv) {
  Args args;
  const int parsed = ParseArgs(argc, argv, args);
  if (parsed == -1) return 0;
  if (parsed != 0) return parsed;

  int portNumber = 0;
  std::string devicePath;
  if (!ParsePortArgument(args.port, portNumber, devicePath)) {
    return UsageError("no such port '" + args.port +
                      "' (COM1..COM15, a number, or a device path)");
  }
  // A port given as a path is opened by that path. The job and the log
  // still speak of a port number: the number the path is mapped to, or 0
  // when no number maps to it.
  const bool byPath = args.port.find('/') != std::string::npos;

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
  }
  Console console(args.logPath, args.answer);

  std::FILE* trace = nullptr;
  if (!args.tracePath.empty()) {
    trace = std::fopen(args.tracePath.c_str(), "w");
    if (trace == nullptr) {
      std::fprintf(stderr, "quorvel-flash program: cannot write %s: %s\n",
                   args.tracePath.c_str(), std::strerror(errno));
      return 1;
    }
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> traceCloser(
      trace, [](std::FILE* f) { return f != nullptr ? std::fclose(f) : 0; });

  auto makeChannel = [&]() -> std::unique_ptr<CCommChannel> {
    if (byPath) {
      return std::make_unique<PathChannel>(devicePath, console, &console);
    }
    return std::make_unique<CSerialPort>(console, &console);
  };

  DownloadJob job;
  job.portNumber = portNumber;
  job.baudRate = args.baud;
  job.signalType = args.signalType;
  job.firmwarePath = args.firmware;

  if (args.logPath.empty()) {
    std::string tried;
    for (const std::string& t : triedLogs)
      tried += (tried.empty() ? "" : ", ") + t;
    std::fprintf(stderr,
                 "quorvel-flash program: no process log can be written "
                 "(tried %s); this job is not logged\n",
                 tried.c_str());
  }

  // The port is the job's from the port test until the worker has ended
  // (released when RunProgram returns).
  PortClaim claim;
  bool portBusy = false;
  const ProgramStart start = BeginProgram(
      job, console, console, /*clearDisplay=*/nullptr,
      [&](std::string& reason) {
        if (!ClaimJobPort(claim, devicePath, console, reason)) {
          portBusy = true;
          return false;
        }
        std::unique_ptr<CCommChannel> channel = makeChannel();
        CSerialPort* port =
            byPath ? &static_cast<PathChannel*>(channel.get())->Port()
                   : static_cast<CSerialPort*>(channel.get());
        if (channel->Open(job.portNumber, job.baudRate, job.signalType) != 1) {
          reason = port->LastOpenError();
          return false;
        }
        channel->Close();
        return true;
      },
      nullptr,
      [&](const std::string& reason) {
        console.Message(BoxStyle::Error, "Channel", "Port Open Fail");
        if (!reason.empty()) {
          std::fprintf(stderr, "quorvel-flash program: %s\n", reason.c_str());
        }
        if (portBusy) return;  // the port is right, just taken
        std::fprintf(stderr,
                     "hint: 'quorvel-flash ports' lists the serial ports; "
                     "--port takes COM<n>, <n> or a device path, and "
                     "QUORVEL_COM<n> maps port n to a device.\n");
      });
  if (start != ProgramStart::Ready) return 1;

  // SIGINT / SIGTERM set the stop request. They are blocked on this thread
  // and taken by the worker, so that a question waiting on the terminal is
  // interrupted too.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a waiting read returns
  struct sigaction oldInt {}, oldTerm {};
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  sigset_t oldMask;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &oldMask);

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
  std::thread worker([&] {
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    DownloadWorker(std::make_unique<DownloadJob>(job), env, &outcome,
                   &targetNote);
  });
  worker.join();

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  console.EndBar();
  // The job has ended: the port's line settings go back before anything
  // more is printed (the port may be this very terminal).
  claim.Release();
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
      return 0;
    case DownloadOutcome::Stopped:
      return 130;
    case DownloadOutcome::Failed:
      break;
  }
  return g_stop.load() != 0 ? 130 : 1;
}
