// What the two desktop programs share beneath their toolkits (Qt on Linux,
// the system's own dialogs on Windows): the COM Port Manager's rows and
// port numbers, the dialog's own status lines, and the questions asked
// before a running download is stopped. No toolkit here.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/download_job.h"
#include "output/clock.h"
#include "output/sink.h"
#include "output/stop.h"
#include "serial/channel.h"
#include "serial/port_address.h"
#include "serial/port_claim.h"

// The device names of the present serial ports, in the order the system
// reports them, e.g. "USB Serial Port (COM3)".
using PortSource = std::function<std::vector<std::string>()>;

// The system's ports (ListPresentPorts). Ports without a port number get no
// name with "(COM" and therefore no row: they cannot be chosen by number.
PortSource SystemPortSource();

// The longest port text a row shows ("COM" and up to eight digits).
inline constexpr size_t kPortTextMax = 11;

// The port text of a device name: what lies between the "(" of its first
// "(COM" and the next ")" (empty without a ")"), at most 11 characters.
// False when the name holds no "(COM" (no row for it).
bool PortTextOf(const std::string& deviceName, std::string& text);

// The number after "COM" in a port text, read whole (COM12 gives 12,
// COM256 gives 256); 0 without digits.
int PortNumberOf(const std::string& portText);

// One row of the COM Port Manager.
struct PortRow {
  std::string portText;    // "COM3"; empty when the name has no ")" after it
  std::string deviceName;  // the whole name
};

// The rows of the device names `devices` (as a PortSource gives them), in
// their order: a name without "(COM" (a printer port) and an empty name (a
// device without any name) give no row. The list sorts them.
std::vector<PortRow> PortRows(const std::vector<std::string>& devices);

// The highest port number the COM Port list grows to when the COM Port
// Manager hands back a port beyond COM15.
inline constexpr int kMaxComPort = 256;

// The operator's consent to write the test bootloader images of a build
// that carries them: QUORVEL_TEST_BOOTLOADERS=1 (the tests and the virtual
// target's demonstrations set it). The job itself reads no environment.
bool DialogTestBootloadersConsented();

// The list-change lines (display only).
std::string ComPortChangeLine(int portNumber);
std::string BaudRateChangeLine(int rate);

// The line shown at a download's start when its log cannot be written.
std::string UnloggedNotice(const std::string& logFilePath);

// The box when no file manager opened the log's folder.
std::string NoLogFolderText(const std::string& logFilePath);

// The questions asked before a running download is stopped.
inline constexpr const char* kStopQuestionText =
    "A download is running. Stop it? The equipment keeps only what was "
    "written so far.";
// `wait` is how long the rest of the bootloader takes (ExpectedWaitText).
std::string BootloaderStopQuestionText(const std::string& wait);
std::string AbortQuestionText(const std::string& wait);
// Shown while a stop waits for the bootloader.
inline constexpr const char* kStopWaitsLineText =
    "[Notice] : The download stops when the bootloader is complete. \r\n";

// The job of the dialog's settings (port number = portIndex + 1).
DownloadJob DialogJob(int portIndex, int baudIndex, int signalType,
                      const std::string& firmwarePath, bool verify);

// The Program button's port test: the job claims `port` (held in `claim`
// until the job has ended) and opens a channel of `makeChannel` once and
// closes it again. False with `reason` when the number has no port, the
// port is another job's, or it cannot be opened.
bool TestDialogJobPort(const DownloadJob& job,
                       const std::optional<PortAddress>& port,
                       PortClaim& claim, StatusSink& sink,
                       const std::function<std::unique_ptr<CCommChannel>()>& makeChannel,
                       std::string& reason);

// What the dialog's worker runs: the job with the dialog's sink, prompt,
// clock, channels and stop; then what the equipment holds now, shown (not
// logged again: the job has logged it).
void RunDialogJob(const DownloadJob& job, StatusSink& sink,
                  OperatorPrompt& prompt, Clock& clock,
                  const std::function<std::unique_ptr<CCommChannel>()>& makeChannel,
                  std::atomic<int>& stopRequest, StopGate& stopGate);
