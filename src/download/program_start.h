// What the "Program" button does before the worker starts, shared by the
// desktop program and the command line so both give the same texts and log
// lines.
#pragma once

#include <functional>
#include <string>

#include "download/download_job.h"
#include "output/sink.h"
#include "serial/port_address.h"
#include "serial/port_claim.h"
#include "version.h"  // kAppTitle: the caption of the program's own boxes


// What the display shows when the port test fails (not logged).
inline constexpr const char kChannelAlreadyOpenLine[] = "Channel already open! \r\n";

enum class ProgramStart {
  Ready,         // the job may start (its start has been logged)
  EmptyPath,     // "Error opening HEX file for input!" was shown
  PortOpenFail,  // "Port Open Fail" was shown; `reason` says why
};

// Runs the checks of the Program button in their order:
//  1. an empty firmware path: the box "Error opening HEX file for input!"
//     (caption kAppTitle); nothing is logged;
//  2. `clearDisplay()`; log line "Firmware Download Process Start!!  \r\n";
//  3. `testPort(reason)`: opens the port once and closes it again; on
//     failure "Channel already open! \r\n" on the display only, log line
//     "Port Open Fail  \r\n", box "Port Open Fail" (caption "Channel") with
//     `reason` available to the caller for details;
//  4. on success the log lines "Download Info. Port : %d, BaudRate : %d,
//     SignalType : %d  \r\n" and "Download File : %s   \r\n".
// `showPortFailBox` lets a front end show the box itself (with details);
// when null the box goes through `prompt`.
ProgramStart BeginProgram(
    const DownloadJob& job, StatusSink& sink, OperatorPrompt& prompt,
    const std::function<void()>& clearDisplay,
    const std::function<bool(std::string& reason)>& testPort,
    std::string* reason = nullptr,
    const std::function<void(const std::string& reason)>& showPortFailBox =
        nullptr);

// The first step of the port test in both front ends: the job claims its
// port, held until the job has ended (see PortClaim). False when another
// program holds the port, or when the device opens but cannot be locked;
// `reason` then says so. A device that cannot be opened is left to the port
// test, and so is a port on another machine, which no lock of this
// machine's keeps (its server admits one client). `sink` is not written to.
bool ClaimJobPort(PortClaim& claim, const PortAddress& port,
                  StatusSink& sink, std::string& reason);
