#include "ui/dialog_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial/port_list.h"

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

int PortNumberOf(const std::string& portText) {
  // At most eight digits follow "COM" in an 11-character text: no overflow.
  int number = 0;
  for (size_t i = 3; i < portText.size() && i < kPortTextMax; ++i) {
    const char c = portText[i];
    if (c < '0' || c > '9') break;
    number = number * 10 + (c - '0');
  }
  return number;
}

bool DialogTestBootloadersConsented() {
  const char* value = std::getenv("QUORVEL_TEST_BOOTLOADERS");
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
