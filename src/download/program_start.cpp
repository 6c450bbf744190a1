/*
 * Runs the Program button's checks in a fixed order, and any failure stops the rest. An empty
 * firmware path gets a box before anything is cleared or logged. Next the display is cleared and
 * the start is logged. A failed port test then writes the display line, the log line and a box,
 * shown by either the front end or the prompt. Only after that are the job's settings logged.
 * ClaimJobPort maps a PortClaim result to go or no-go ahead of that test.
 */
#include "download/program_start.h"

#include <cstdio>

ProgramStart BeginProgram(
    const DownloadJob& job, StatusSink& sink, OperatorPrompt& prompt,
    const std::function<void()>& clearDisplay,
    const std::function<bool(std::string& reason)>& testPort,
    std::string* reason,
    const std::function<void(const std::string& reason)>& showPortFailBox) {
  if (job.firmwarePath.empty()) {
    // A plain OK box under the application's name; the error style is the
    // closest of the system's box styles.
    prompt.Message(BoxStyle::Error, kAppTitle,
                   "Error opening HEX file for input!");
    return ProgramStart::EmptyPath;
  }
  if (clearDisplay) clearDisplay();
  sink.LogLine("Firmware Download Process Start!!  \r\n");

  std::string why;
  // A null testPort counts as a failed test with an empty reason.
  if (!testPort || !testPort(why)) {
    sink.DisplayOnly(kChannelAlreadyOpenLine);
    sink.LogLine("Port Open Fail  \r\n");
    if (reason != nullptr) *reason = why;
    if (showPortFailBox) {
      showPortFailBox(why);
    } else {
      prompt.Message(BoxStyle::Error, "Channel", "Port Open Fail");
    }
    return ProgramStart::PortOpenFail;
  }

  char line[128];
  std::snprintf(line, sizeof line,
                "Download Info. Port : %d, BaudRate : %d, SignalType : %d  \r\n",
                job.portNumber, job.baudRate, job.signalType);
  sink.LogLine(line);
  sink.LogLine("Download File : " + job.firmwarePath + "   \r\n");
  return ProgramStart::Ready;
}

bool ClaimJobPort(PortClaim& claim, const PortAddress& port,
                  StatusSink& /*sink*/, std::string& reason) {
  if (port.kind == PortAddress::Kind::Network) return true;
  std::string why;
  switch (claim.Take(port.device, why)) {
    case PortClaim::Result::Held:
      return true;
    case PortClaim::Result::Busy:
    case PortClaim::Result::Failed:
      reason = why;
      return false;
    case PortClaim::Result::Unlocked:
      // The port test that follows reports a device that is missing or
      // cannot be opened.
      return true;
  }
  // Reached only with a Result value outside the four handled cases.
  return true;
}
