// The console's platform part: the terminal it writes to and asks on, and
// the stop signals of a running job. One file a platform implements it
// (terminal_posix.cpp), chosen by the build.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// Whether standard error (the progress bar's stream) and standard input
// (where questions are answered) are terminals.
bool StandardErrorIsTerminal();
bool StandardInputIsTerminal();

// The width in columns of the terminal on standard error (80 when it
// cannot be read).
int TerminalColumns();

// Takes what the terminal on standard error shows on the cursor's line off
// it and puts the cursor at the line's start (the progress bar's line).
// What standard error's stream holds is shown before the line is cleared.
void ClearTerminalLine();

// The columns a terminal gives one code point (a wide character takes
// two, a combining mark none). Controls and unknown characters count one.
int CodePointColumns(uint32_t codePoint);

// One line typed on standard input, without its line end and the blanks
// around it; false on end of input or when `stop` is raised while waiting
// (seen within a tenth of a second).
bool ReadTerminalLine(const std::atomic<int>& stop, std::string& line);

// A closed standard output (a pipe whose reader left) fails a write
// instead of ending the program.
void IgnoreBrokenPipe();

// The stop signals of a running job: Ctrl-C, a request to terminate and a
// hang-up (the terminal went away). They are held back from every thread
// while the object lives and taken with Wait(); the platform's own
// signal numbers name them.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The next stop signal within `ms`, or 0.
  int Wait(int ms);

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// "interrupted (Ctrl-C)", "terminated (SIGTERM)", "hang-up (SIGHUP)".
const char* SignalName(int sig);

// What a stop signal does once a stop has been asked for: Ctrl-C and
// SIGTERM abort, a hang-up never does (see RunWithStopSignals).
bool SignalAborts(int sig);

// Whether a stop signal is itself the abort request, with no stop request
// before it: Windows' Ctrl-Break; none on POSIX.
bool SignalAbortsAtOnce(int sig);

// The words of the help that name the platform's own things. Each ends
// with "\n" where the help goes on after it.
struct PlatformHelp {
  // The port option's forms after "port number (COM4, 4), ", up to the
  // network port.
  const char* portForms;
  // Where the process log goes when --log is not given.
  const char* logPlaces;
  // What stops and what aborts a running download.
  const char* stopKeys;
  // How a port number is given a device of its own.
  const char* portOverride;
};
const PlatformHelp& HelpWords();
