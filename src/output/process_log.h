// The process log: a plain text file ("ProcssLog.log") that keeps, across
// runs, a timestamped record of every status line shown and of the lines
// that are only logged. It lives beside the executable; where that folder
// cannot be written (an installed program), in the user's state folder.
#pragma once

#include <string>
#include <vector>

// Appends one record to the file at `logFilePath`: the local time as
// "%Y-%m-%d (%H:%M:%S)" (or "Invalid DateTime"), " >> ", the text exactly as
// given, and one blank. No line end is added. The file is opened, appended
// to and closed for every record; an existing log is never truncated.
// Another writer's lock on the file is waited for, a bounded time (1 s), so
// programs sharing one log lose nothing. Failures are not reported: the
// record is dropped (also when the lock is held past the bound). A path
// that ChooseLogFilePath chose is opened without following a symbolic link
// and only when it is a regular file with one name.
void WriteProcessLog(const std::string& logFilePath, const std::string& text);

// The directory of the running executable, without a trailing separator
// ("" when it cannot be found).
std::string ExecutableDirectory();

// Where the log may go, in the order tried.
struct LogPlaces {
  std::string exeDir;        // the executable's folder
  std::string xdgStateHome;  // $XDG_STATE_HOME ("" when unset)
  std::string home;          // the user's home folder ("" when unknown)
  bool installed = false;    // an installed copy: its log never goes beside it
  std::string localAppData{};  // Windows: %LOCALAPPDATA% ("" when unset)
};

// The places of this process: ExecutableDirectory() ("." when it cannot be
// found), $XDG_STATE_HOME and $HOME (or the home folder of the user's
// account; on Windows %LOCALAPPDATA%), and whether the executable is an installed copy
// (IsInstalledCopy).
LogPlaces CurrentLogPlaces();

// The log file to use: exeDir/ProcssLog.log when the copy is not an
// installed one and a record can be appended to it, else <state>/quorvel/ProcssLog.log, where <state> is xdgStateHome
// when it is an absolute path and home/.local/state otherwise (on Windows
// localAppData\Quorvel\ProcssLog.log: StateLogFolder, log_file.h); the
// folders below <state> are created (0700) as needed. "" when no log can be opened
// at all. `tried`, when given, receives the paths tried, in order. The
// paths tried are opened, now and by WriteProcessLog and CanAppendLog later,
// without following a symbolic link: a link placed as the log is not used.
std::string ChooseLogFilePath(const LogPlaces& places,
                              std::vector<std::string>* tried = nullptr);

// Whether a record can be appended to `path` now: opens it for appending,
// creating a missing file (but no folder), and closes it again. On false,
// `error` (when given) receives the errno.
bool CanAppendLog(const std::string& path, int* error = nullptr);

// ChooseLogFilePath(CurrentLogPlaces()), or, when no log can be opened at
// all, the path beside the executable (whose records are then dropped).
std::string DefaultLogFilePath();
