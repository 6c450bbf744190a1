// The job's claim on its port, on Windows: a named mutex of the port.
//
// A handle on the device itself cannot be the claim here: the device is
// opened with share mode 0, so a handle held for the claim would keep the
// job's own channels out. The claim is a mutex named after the port in the
// session's namespace ("Local\"), created by the claim and held open until
// it is released: a second claim of the port, in this process or another
// of the session, finds the name taken and is refused at once. A program
// of another session that opens the port between the job's openings is
// still kept out of the job's way by the exclusive opening of each channel
// (which Windows enforces; wine does not). The mutex goes with the last
// handle on it, so a job that ends, however it ends, leaves no claim
// behind.
//
// Windows keeps a port's settings with the opener, not with the device:
// there is nothing to put back on release.
#include "serial/port_claim.h"

#include <windows.h>
#include <mmsystem.h>

#include <cctype>

#include "output/win_text.h"

namespace {

// The port's name in the mutex's: "COM5" for both "COM5" and "\\.\COM5";
// other paths upper-cased, without their "\\.\" or "\\?\" and with "/" for
// "\" (which the namespace reserves).
std::wstring MutexName(const std::string& devicePath) {
  std::string key = devicePath;
  for (const char* prefix : {"\\\\.\\", "\\\\?\\"}) {
    if (key.rfind(prefix, 0) == 0) {
      key.erase(0, 4);
      break;
    }
  }
  for (char& c : key) {
    if (c == '\\') c = '/';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return L"Local\\Quorvel.PortClaim." + WideFromUtf8(key);
}

}  // namespace

struct PortClaim::State {
  HANDLE mutex = nullptr;
};

PortClaim::PortClaim() : state_(std::make_unique<State>()) {}

PortClaim::~PortClaim() { Release(); }

PortClaim::Result PortClaim::Take(const std::string& devicePath,
                                  std::string& reason) {
  Release();
  reason.clear();
  HANDLE mutex = CreateMutexW(nullptr, FALSE, MutexName(devicePath).c_str());
  if (mutex == nullptr) {
    const DWORD code = GetLastError();
    // A name taken by an object of another kind, or one another user made
    // and this one may not open: the port is in another's hands.
    if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_HANDLE) {
      reason = devicePath + ": the port is in use by another program.";
      return Result::Busy;
    }
    reason = devicePath + ": the port cannot be claimed for the job (" +
             SystemErrorText(code) + ").";
    return Result::Failed;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    reason = devicePath + ": the port is in use by another program.";
    return Result::Busy;
  }
  // A port that is not there, or that another program holds open, is for
  // the port test to report: its channel opens the device the same way and
  // says why it cannot.
  HANDLE device = CreateFileW(WideFromUtf8(devicePath).c_str(),
                              GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    CloseHandle(mutex);
    return Result::Unlocked;
  }
  CloseHandle(device);
  state_->mutex = mutex;
  // A 1 ms timer for the job (see serial_line_win.cpp): the pauses between
  // the job's openings are timed by it too.
  timeBeginPeriod(1);
  return Result::Held;
}

void PortClaim::Release() {
  if (state_->mutex != nullptr) {
    CloseHandle(state_->mutex);
    state_->mutex = nullptr;
    timeEndPeriod(1);
  }
}

bool PortClaim::Held() const { return state_->mutex != nullptr; }

std::string PortClaim::LockFilePath(const std::string&) {
  // No lock file: the mutex is the claim.
  return {};
}
