// quorvel-flash program: the "Program" button on the command line.
//
//   quorvel-flash program FIRMWARE [--port COM4|4|/dev/...] [--baud 115200]
//       [--interface 0|1] [--yes|--no] [--log PATH] [--trace-rows FILE]
//       [--verify]
//
// Status lines go to standard output exactly as the status display shows
// them (and to the process log); message boxes go to standard error as
// caption and text; questions are answered by --yes / --no, else asked on
// the terminal, else answered No. Exit status: 0 programmed, 1 any stop or
// failure, 2 usage error, 130 interrupted (Ctrl-C, SIGTERM or SIGHUP: the
// job ends at its next safe point and closes the port; a bootloader being
// written is finished first, unless a second one of them aborts it).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "download/download_job.h"
#include "download/firmware_file.h"
#include "download/handshake.h"
#include "download/program_start.h"
#include "output/process_log.h"
#include "output/sink.h"
#include "serial/port_claim.h"
#include "serial/port_names.h"
#include "serial/serial_port.h"

namespace {

// The job's stop request (StopLevel), raised by the main thread when a stop
// signal arrives.
std::atomic<int> g_stop{0};

const char kUsage[] =
    "usage: quorvel-flash program FIRMWARE [--port COM4|4|/dev/...]\n"
    "           [--baud 115200] [--interface 0|1] [--yes|--no] [--log PATH]\n"
    "           [--trace-rows FILE] [--verify]\n"
    "\n"
    "  --port        port number (COM4, 4), device path, or device name\n"
    "                (ttyUSB0 for /dev/ttyUSB0); default COM4\n"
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
    "  --verify      after the last row, read the program memory back and\n"
    "                compare it with what was sent; on a difference the\n"
    "                target is not restarted and the exit status is 1.\n"
    "                PIC family only: its bootloader cannot read back EEPROM\n"
    "                and configuration rows, and the S3F8 bootloader cannot\n"
    "                read anything back (the download goes on unverified)\n"
    "\n"
    "exit status: 0 programmed, 1 stopped or failed, 2 usage error,\n"
    "130 interrupted\n"
    "\n"
    "Ctrl-C (or SIGTERM, SIGHUP) stops the download at its next safe point;\n"
    "a bootloader being written is finished first. A second one aborts at\n"
    "once, at the risk of equipment that does not start.\n";

int UsageError(const std::string& why) {
  std::fprintf(stderr, "quorvel-flash program: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

// The console front end: status display, progress bar, process log and
// message boxes. Used by the worker thread, and by the main thread for the
// notices on stop signals (Notice); the output is drawn under one lock.
class Console final : public StatusSink, public OperatorPrompt {
 public:
  Console(std::string logPath, std::string firmwarePath, int answer)
      : logPath_(std::move(logPath)),
        firmwarePath_(std::move(firmwarePath)),
        answer_(answer),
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
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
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
  bool verify = false;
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
    } else if (arg == "--verify" && !hasInlineValue) {
      args.verify = true;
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

const char* SignalName(int sig) {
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
std::string StopNotice(int sig, int count, bool held) {
  std::string text = std::string("quorvel-flash program: ") + SignalName(sig);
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

}  // namespace

int RunProgram(int argc, char** argv) {
  Args args;
  const int parsed = ParseArgs(argc, argv, args);
  if (parsed == -1) return 0;
  if (parsed != 0) return parsed;

  // A closed standard output (a pipe whose reader left) fails a write
  // instead of ending the job; the log still gets every line.
  signal(SIGPIPE, SIG_IGN);

  int portNumber = 0;
  std::string devicePath;
  // A port given as a path or a device name is opened by that path. The
  // job and the log still speak of a port number: the number the path is
  // mapped to, or 0 when no number maps to it.
  bool byPath = false;
  if (!ParsePortArgument(args.port, portNumber, devicePath, &byPath)) {
    return UsageError("no such port '" + args.port +
                      "' (COM1..COM15, a number, a device path or name)");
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
  Console console(args.logPath, args.firmware, args.answer);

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
  job.verify = args.verify;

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
  // From the port test on, a stop signal is the job's to handle: one that
  // arrives before the worker runs stops it at its first safe point.
  StopSignals stopSignals;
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
                     "--port takes COM<n>, <n>, a device path or a device "
                     "name (ttyUSB0), and QUORVEL_COM<n> maps port n to a "
                     "device.\n");
      });
  if (start != ProgramStart::Ready) return 1;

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
  std::atomic<bool> workerEnded{false};
  // The worker inherits the blocked stop signals; a question waiting on
  // the terminal sees the stop request within its poll slice.
  std::thread worker([&] {
    DownloadWorker(std::make_unique<DownloadJob>(job), env, &outcome,
                   &targetNote);
    workerEnded.store(true);
  });
  // The first stop signal asks for a stop at the next safe point (during
  // the bootloader pass, at its end), the second aborts; each is answered
  // on standard error at once. The request is raised before the gate is
  // read, so a bootloader pass that begins meanwhile is named as such.
  int stopSignalsSeen = 0;
  while (!workerEnded.load()) {
    const int sig = stopSignals.Wait(20);
    if (sig == 0 || stopSignalsSeen == 2) continue;
    ++stopSignalsSeen;
    g_stop.store(stopSignalsSeen == 1 ? kStopRequested : kStopAbort);
    console.Notice(StopNotice(sig, stopSignalsSeen, gate.Held()));
  }
  worker.join();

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
