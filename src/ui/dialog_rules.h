// What the two desktop programs share beneath their toolkits (Qt on Linux,
// the system's own dialogs on Windows): the COM Port Manager's rows and
// port numbers, the dialog's own status lines, and the questions asked
// before a running download is stopped. No toolkit here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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
