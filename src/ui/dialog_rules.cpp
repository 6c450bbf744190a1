/*
 * Implements the dialogs' toolkit-free rules: it turns the system's ports into named rows, reads
 * port texts and numbers from device names, formats the dialog's status lines and stop questions,
 * and builds and runs a download job from the dialog's settings. SystemPortSource feeds PortRows,
 * and PortNumberOf turns a row's port text back into a number. TestDialogJobPort claims the job's
 * port and checks that it opens; RunDialogJob hands the job and the dialog's sink, prompt, clock,
 * channel factory and stop controls to DownloadWorker.
 */
#include "ui/dialog_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "download/program_start.h"
#include "serial/port_list.h"
#include "serial/port_names.h"

// The returned callable asks the system afresh on each call, so each refresh of the list sees the
// ports present at that moment.
PortSource SystemPortSource() {
  return [] {
    std::vector<std::string> names;
    for (const PresentPort& port : ListPresentPorts()) {
      // A port that no port number reaches could be listed but not chosen:
      // it is left out, as a name without "(COM" would be.
      if (port.portNumber <= 0) continue;
      names.push_back(port.DisplayName());
    }
    return names;
  };
}

bool PortTextOf(const std::string& deviceName, std::string& text) {
  text.clear();
  const size_t open = deviceName.find("(COM");
  if (open == std::string::npos) return false;
  const size_t close = deviceName.find(')', open);
  if (close == std::string::npos) return true;  // a row with no port text
  // A longer text than a port name can be is cut to 11 characters.
  text = deviceName.substr(open + 1, std::min(close - open - 1, kPortTextMax));
  return true;
}

std::vector<PortRow> PortRows(const std::vector<std::string>& devices) {
  std::vector<PortRow> rows;
  std::string portText;
  for (const std::string& name : devices) {
    if (name.empty()) continue;  // a device without any name
    if (!PortTextOf(name, portText)) continue;  // e.g. a printer port
    rows.push_back({portText, name});
  }
  return rows;
}

int PortNumberOf(const std::string& portText) {
  // At most eight digits follow "COM" in an 11-character text: no overflow.
  int number = 0;
  // Reading starts at index 3, past the prefix, whose letters are not checked, and stops at the
  // first non-digit: "COM12x" gives 12.
  for (size_t i = 3; i < portText.size() && i < kPortTextMax; ++i) {
    const char c = portText[i];
    if (c < '0' || c > '9') break;
    number = number * 10 + (c - '0');
  }
  return number;
}

bool DialogTestBootloadersConsented() {
  const char* value = std::getenv("QUORVEL_TEST_BOOTLOADERS");
  // Only the exact value "1" gives consent; an unset variable or any other value, such as "true",
  // does not.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

namespace {
std::string Format(const char* format, int value) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}
}  // namespace

std::string ComPortChangeLine(int portNumber) {
  return Format("COM Port change: COM%d \r\n", portNumber);
}

std::string BaudRateChangeLine(int rate) {
  return Format("Baud Rate change: %d \r\n", rate);
}

std::string UnloggedNotice(const std::string& logFilePath) {
  return "[Notice] : The process log " + logFilePath +
         " cannot be written: this download is not logged. \r\n";
}

std::string NoLogFolderText(const std::string& logFilePath) {
  return "No file manager could open the log folder. The process log is\r\n" +
         logFilePath + "\r\n(the path is copied to the clipboard).";
}

std::string BootloaderStopQuestionText(const std::string& wait) {
  return "A bootloader is being written. Stop the download? The stop waits "
         "until the bootloader is complete (" + wait + "). Aborting it now "
         "could leave equipment that does not start.";
}

std::string AbortQuestionText(const std::string& wait) {
  return "The download stops as soon as the bootloader is complete (" + wait +
         "). Abort it now? The equipment may then not start.";
}

DownloadJob DialogJob(int portIndex, int baudIndex, int signalType,
                      const std::string& firmwarePath, bool verify) {
  DownloadJob job;
  // The dialog's port list counts from 0 and port numbers from 1, so index 2 gives COM3.
  job.portNumber = portIndex + 1;
  job.baudRate = BaudRateForIndex(baudIndex);
  job.signalType = signalType;
  job.firmwarePath = firmwarePath;
  job.verify = verify;
  // Consent is fixed when the job is built, so changing the variable later has no effect on this
  // job.
  job.testBootloadersAllowed = DialogTestBootloadersConsented();
  return job;
}

bool TestDialogJobPort(const DownloadJob& job,
                       const std::optional<PortAddress>& port,
                       PortClaim& claim, StatusSink& sink,
                       const std::function<std::unique_ptr<CCommChannel>()>& makeChannel,
                       std::string& reason) {
  if (!port) {
    reason = NoPortForNumberText(job.portNumber);
    return false;
  }
  // The port is claimed before it is opened, so a port held by another job is reported as taken
  // rather than as failing to open.
  if (!ClaimJobPort(claim, *port, sink, reason)) return false;
  std::unique_ptr<CCommChannel> channel = makeChannel();
  // Open reports success as 1, and any other result makes the channel's last error the reason.
  if (channel->Open(job.baudRate, job.signalType) == 1) {
    channel->Close();
    return true;
  }
  reason = channel->LastError();
  return false;
}

void RunDialogJob(const DownloadJob& job, StatusSink& sink,
                  OperatorPrompt& prompt, Clock& clock,
                  const std::function<std::unique_ptr<CCommChannel>()>& makeChannel,
                  std::atomic<int>& stopRequest, StopGate& stopGate) {
  JobEnvironment env;
  env.sink = &sink;
  env.prompt = &prompt;
  env.clock = &clock;
  env.makeChannel = makeChannel;
  env.stopRequest = &stopRequest;
  env.stopGate = &stopGate;
  std::string targetNote;
  // make_unique copies the job, so the caller's job is left unchanged.
  DownloadWorker(std::make_unique<DownloadJob>(job), env, nullptr, &targetNote);
  if (!targetNote.empty()) sink.DisplayOnly(targetNote);
}
