// What happened in a job, as values, for the front ends that add words of
// their own (a reason, a hint) to the status lines and boxes, which say it
// to the operator as the system always has. A front end chooses its words
// from the value, never from the wording of a line.
#pragma once

#include <string>

struct JobEvent {
  enum class Kind {
    // The firmware file could not be opened for reading; `text` is its path.
    FirmwareFileNotOpened,
    // No bootloader announced itself within the reset wait.
    NoTargetAnswered,
    // The port test failed: `code` says how (PortFailure), `text` is the
    // channel's or the claim's reason ("" when none was given).
    PortNotOpened,
  };
  // How a port test failed.
  enum PortFailure : int {
    kPortCannotOpen = 1,  // the device is missing or refuses to open
    kPortBusy = 2,        // the port is right, but another program holds it
  };
  Kind kind;
  int code = 0;
  std::string text;
};

// Where a job reports its events; called on the job's thread, in the order
// of the status lines, each right after the line or box that tells the
// operator of it.
class JobEvents {
 public:
  virtual ~JobEvents() = default;
  virtual void JobEventHappened(const JobEvent& event) = 0;
};
