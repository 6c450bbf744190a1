// The console's platform part on POSIX systems (terminal.h).
#include "cli/terminal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <locale.h>
#include <wchar.h>

#include <cerrno>
#include <cstdio>

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

int TerminalColumns() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return 80;
}

void ClearTerminalLine() {
  std::fputs("\r\033[K", stderr);
}

// wcwidth() of the C.UTF-8 locale, whatever locale the program runs in (it
// sets none, and the "C" locale knows no character above 0x7F); everything
// counts one column when that locale is missing.
int CodePointColumns(uint32_t codePoint) {
  if (codePoint < 0x80) return 1;
  static const locale_t utf8 =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return 1;
  const locale_t previous = uselocale(utf8);  // this thread only
  const int width = wcwidth(static_cast<wchar_t>(codePoint));
  uselocale(previous);
  return width < 0 ? 1 : width;
}

bool ReadTerminalLine(const std::atomic<int>& stop, std::string& line) {
  for (;;) {
    if (stop.load() != 0) return false;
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

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

// SIGINT (Ctrl-C), SIGTERM and SIGHUP are blocked in every thread (the
// worker threads inherit the mask) and taken by the thread that waits.
// SIGQUIT keeps its default.
struct StopSignals::Held {
  sigset_t set;
  sigset_t oldMask;
};

StopSignals::StopSignals() : held_(std::make_unique<Held>()) {
  sigemptyset(&held_->set);
  sigaddset(&held_->set, SIGINT);
  sigaddset(&held_->set, SIGTERM);
  sigaddset(&held_->set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &held_->set, &held_->oldMask);
}

StopSignals::~StopSignals() {
  // Signals that arrived when no job ran any more are dropped rather than
  // delivered with their default action once unblocked.
  const timespec now{0, 0};
  while (sigtimedwait(&held_->set, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &held_->oldMask, nullptr);
}

int StopSignals::Wait(int ms) {
  const timespec wait{ms / 1000, (ms % 1000) * 1000000L};
  const int sig = sigtimedwait(&held_->set, nullptr, &wait);
  return sig > 0 ? sig : 0;
}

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

// Closing a terminal hangs up the job twice (the kernel's SIGHUP, then the
// shell passes its own on), and neither is the operator's wish to cut a
// bootloader short; a SIGHUP is always the stop request, however often it
// comes. Whichever signal asked for the stop, a SIGINT or SIGTERM after it
// aborts: a person or a program that means it can still end a job whose
// terminal has gone.
bool SignalAborts(int sig) { return sig == SIGINT || sig == SIGTERM; }

bool SignalAbortsAtOnce(int) { return false; }

const PlatformHelp& HelpWords() {
  static const PlatformHelp words{
      "device path, device name\n"
      "(ttyUSB0 for /dev/ttyUSB0), or a port served over the\n",
      "process log file; default ProcssLog.log beside the\n"
      "program, or in ~/.local/state/quorvel/ when that folder\n"
      "cannot be written or the program is an installed one\n"
      "(under /usr or /opt)",
      "Ctrl-C (or SIGTERM, SIGHUP) stops the download at its next safe point;\n"
      "a bootloader being written is finished first. A second Ctrl-C (or\n"
      "SIGTERM) aborts at once, at the risk of equipment that does not start;\n"
      "a hang-up (SIGHUP: the terminal closed) never aborts.",
      "QUORVEL_COM<n>=/dev/... names the device of port n."};
  return words;
}
