// The platform's part of the process log: the file, its lock, where the
// program and the user's folders are, the local time. process_log.cpp keeps
// the rules (the record's form, which places are tried, which logs are
// guarded, the lock's bound) and meets the system only through this seam.
//
// One file a platform, chosen by the build: log_file_posix.cpp,
// log_file_win.cpp.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

// How an append went.
enum class LogAppend {
  Written,    // the record was written (or as much as the disk took)
  NotOpened,  // the file could not be opened or created
  Locked,     // another writer held the file's lock past the bound
};

// Appends `record` to `path` under the file's exclusive lock, waiting at
// most `lockBound` for another writer's lock; the file is opened (created
// when missing, never truncated) and closed for this record. A `guarded`
// log is opened without following a symbolic link at its last component,
// and only when it is a regular file with one name.
LogAppend AppendToLog(const std::string& path, bool guarded,
                      const std::string& record,
                      std::chrono::milliseconds lockBound);

// Whether `path` opens for appending now (created when missing, but no
// folder), `guarded` as above; closed again at once. On false, `error`
// (when given) receives the system's error code.
bool CanOpenLog(const std::string& path, bool guarded, int* error);

// The directory of the running executable, without a trailing separator;
// false when it cannot be found (an executable in "/" gives "").
bool FindExecutableDirectory(std::string& dir);

// Whether the executable in `exeDir` is an installed copy, whose log goes
// to the user's state folder and never beside it.
bool IsInstalledCopy(const std::string& exeDir);

// The home folder of the account running the program ("" when unknown).
std::string AccountHome();

struct LogPlaces;  // process_log.h

// Fills the user's places of `places` from the environment (and the
// account): on POSIX $XDG_STATE_HOME and $HOME (else AccountHome()), on
// Windows %LOCALAPPDATA%.
void FindUserPlaces(LogPlaces& places);

// The folder in the user's state for the log: on POSIX <state>/quorvel,
// where <state> is xdgStateHome when it is an absolute path and
// home/.local/state otherwise; on Windows localAppData\Quorvel. "" when
// there is none.
std::string StateLogFolder(const LogPlaces& places);

// `name` in folder `dir`, joined by the platform's separator.
std::string JoinPath(const std::string& dir, const char* name);

// Creates `dir` and the folders above it that are missing, each for the
// user alone; true when `dir` is a folder afterwards.
bool MakePrivateFolders(const std::string& dir);

// `t` as local time; false when it cannot be converted.
bool ToLocalTime(std::time_t t, std::tm& local);
