// The console's platform part on Windows (terminal.h): the console API
// and the console's control events.
#include "cli/terminal.h"

#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// The numbers the stop requests go by (terminal.h speaks of the
// platform's own signal numbers; the C library's where it has one).
constexpr int kCtrlC = SIGINT;
constexpr int kCtrlBreak = SIGBREAK;
constexpr int kConsoleClosed = 1;  // no C signal: the window was closed

bool IsConsole(DWORD stream) {
  DWORD mode = 0;
  // GetConsoleMode, not _isatty: the C library takes the NUL device for
  // a terminal.
  return GetConsoleMode(GetStdHandle(stream), &mode) != 0;
}

// Standard input, read by a thread of its own one byte at a time (a
// console hands over a line when Enter is pressed; a pipe as it comes), so
// that a wait for an answer can see a stop request. The thread lives as
// long as the program: a read cannot be called off.
class InputBytes {
 public:
  static InputBytes& Get() {
    static InputBytes* input = new InputBytes;  // never destroyed: see above
    return *input;
  }
  // The next byte within `ms`: 1 with `c` set, 0 when none came, -1 at the
  // end of the input.
  int Next(int ms, char& c) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms),
                      [this] { return !bytes_.empty() || ended_; });
    if (!bytes_.empty()) {
      c = bytes_.front();
      bytes_.pop_front();
      return 1;
    }
    return ended_ ? -1 : 0;
  }

 private:
  InputBytes() {
    std::thread([this] {
      HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
      for (;;) {
        char c;
        DWORD n = 0;
        if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.push_back(c);
        changed_.notify_all();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<char> bytes_;
  bool ended_ = false;
};

}  // namespace

// The progress bar is drawn on any console: its line is cleared through
// the console's own calls, not with an escape sequence, which a console
// before Windows 10 prints as it stands (and wine's console on a Unix
// terminal too, though it takes the switch to escapes).
bool StandardErrorIsTerminal() {
  static const bool bar = IsConsole(STD_ERROR_HANDLE);
  return bar;
}

void ClearTerminalLine() {
  std::fflush(stderr);
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(h, &info)) {
    std::fputs("\r", stderr);
    return;
  }
  const COORD start{0, info.dwCursorPosition.Y};
  const DWORD width = static_cast<DWORD>(info.dwSize.X);
  DWORD done = 0;
  FillConsoleOutputCharacterW(h, L' ', width, start, &done);
  FillConsoleOutputAttribute(h, info.wAttributes, width, start, &done);
  SetConsoleCursorPosition(h, start);
}

bool StandardInputIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

// The C library of Windows has no wcwidth(): the blocks that terminals
// show two columns wide (Hangul, the CJK blocks, full-width forms, the
// emoji) and the combining marks, which take none. Enough for the port
// names and file names a tray line shows.
int CodePointColumns(uint32_t c) {
  if (c < 0x80) return 1;
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
      (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) ||
      (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F))
    return 0;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
      (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
      (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
      (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  return 1;
}

bool ReadTerminalLine(const std::atomic<int>& stop, std::string& line) {
  InputBytes& input = InputBytes::Get();
  for (;;) {
    if (stop.load() != 0) return false;
    char c = 0;
    const int r = input.Next(100, c);
    if (r < 0) return false;
    if (r == 0) continue;
    if (c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  while (!line.empty() && line.front() == ' ') line.erase(0, 1);
  return true;
}

// Windows has no SIGPIPE: a write to a pipe whose reader left fails.
void IgnoreBrokenPipe() {}

// The console's control events are handled on a thread the system starts
// for each; the handler queues them for Wait(). Ctrl-C and Ctrl-Break are
// taken (the program goes on). Closing the console window gives the
// program a few seconds (about 5) before Windows ends it: the handler
// queues the event, which the waiting thread notes in the log at once, and
// then holds on, which keeps the program running until the job ends (and
// with it the program) or Windows ends it.
namespace {

struct ControlEvents {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<int> events;
};

std::mutex currentMutex;
ControlEvents* current = nullptr;  // the living StopSignals' queue

BOOL WINAPI OnControlEvent(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT:
      sig = kCtrlC;
      break;
    case CTRL_BREAK_EVENT:
      sig = kCtrlBreak;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sig = kConsoleClosed;
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(currentMutex);
    if (current == nullptr) return FALSE;  // no job: the default (the end)
    std::lock_guard<std::mutex> events(current->mutex);
    current->events.push_back(sig);
    current->arrived.notify_all();
  }
  if (sig == kConsoleClosed) {
    // Returning would end the program at once.
    for (;;) Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

struct StopSignals::Held {
  ControlEvents queue;
};

StopSignals::StopSignals() : held_(std::make_unique<Held>()) {
  {
    std::lock_guard<std::mutex> lock(currentMutex);
    current = &held_->queue;
  }
  SetConsoleCtrlHandler(OnControlEvent, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(OnControlEvent, FALSE);
  std::lock_guard<std::mutex> lock(currentMutex);
  current = nullptr;
}

int StopSignals::Wait(int ms) {
  ControlEvents& q = held_->queue;
  std::unique_lock<std::mutex> lock(q.mutex);
  q.arrived.wait_for(lock, std::chrono::milliseconds(ms),
                     [&q] { return !q.events.empty(); });
  if (q.events.empty()) return 0;
  const int sig = q.events.front();
  q.events.pop_front();
  return sig;
}

const char* SignalName(int sig) {
  switch (sig) {
    case kCtrlC:
      return "interrupted (Ctrl-C)";
    case kCtrlBreak:
      return "interrupted (Ctrl-Break)";
    case kConsoleClosed:
      return "console closed (Windows ends the program within seconds; a "
             "bootloader being written may be left incomplete)";
    default:
      return "signal";
  }
}

// As a hang-up on POSIX: closing the console is no wish to cut a
// bootloader short, and it never aborts; Ctrl-C after a stop request does.
bool SignalAborts(int sig) { return sig == kCtrlC || sig == kCtrlBreak; }

// Ctrl-C asks for the stop, Ctrl-Break for the abort: the console's two
// keys are the two requests (a second Ctrl-C aborts too, as on POSIX).
bool SignalAbortsAtOnce(int sig) { return sig == kCtrlBreak; }

const PlatformHelp& HelpWords() {
  static const PlatformHelp words{
      "device path\n"
      "(\\\\.\\COM15), or a port served over the\n",
      "process log file; default ProcssLog.log beside the\n"
      "program, or in %LOCALAPPDATA%\\Quorvel\\ when that folder\n"
      "cannot be written or the program is an installed one\n"
      "(Quorvel.installed beside it, or under Program Files)",
      "Ctrl-C stops the download at its next safe point; a bootloader being\n"
      "written is finished first. A second Ctrl-C, or Ctrl-Break, aborts at\n"
      "once, at the risk of equipment that does not start. Closing the\n"
      "console window never aborts, but Windows ends the program within\n"
      "seconds.",
      "QUORVEL_COM<n>=\\\\.\\COM... names the device of port n."};
  return words;
}
