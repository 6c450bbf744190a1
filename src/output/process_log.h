// The process log: a plain text file beside the executable ("ProcssLog.log")
// that keeps, across runs, a timestamped record of every status line shown
// and of the lines that are only logged.
#pragma once

#include <string>

// Appends one record to the file at `logFilePath`: the local time as
// "%Y-%m-%d (%H:%M:%S)" (or "Invalid DateTime"), " >> ", the text exactly as
// given, and one blank. No line end is added. The file is opened, appended
// to and closed for every record; an existing log is never truncated.
// Failures are not reported: the record is dropped.
void WriteProcessLog(const std::string& logFilePath, const std::string& text);

// The directory of the running executable, without a trailing separator
// ("" when it cannot be found).
std::string ExecutableDirectory();

// ExecutableDirectory() + "/ProcssLog.log".
std::string DefaultLogFilePath();
