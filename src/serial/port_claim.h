// A download job's claim on its serial port, held from before the Program
// button's port test until the job has ended.
//
// Every channel locks its device only while it is open. Between the job's
// own openings (the preambles at 19200 and 9600 baud, the working channel,
// the next pass of a bootloader update) the device is free, and a second
// program could take it and spoil the download. The claim is a second lock
// on the device itself, of another kind than the channels' (a lock of the
// open file description, which a channel's flock does not meet), held on a
// descriptor of its own for the claim's whole length: the job's own
// channels do not trip over it, while another claim on the same device, by
// any user, is refused at once. A lock file named after the device, in a
// folder of the user's own, names the holder's pid for the refusal.
//
// The claim also keeps the device's line settings as it found them and puts
// them back when it is released, so a terminal used as the port is not left
// raw.
//
// The platform's part is in port_claim_<platform>.cpp, chosen by the build.
#pragma once

#include <memory>
#include <string>

class PortClaim {
 public:
  enum class Result {
    Held,      // the port is the job's until Release()
    Busy,      // another job holds the port; `reason` says so
    Unlocked,  // the device is not there or cannot be opened: left to
               // the port test, which opens it the same way and says why
               // (`reason` is ""); nothing is held
    Failed,    // the device opens but cannot be locked: `reason` says why;
               // the job must not start, as nothing would keep a second
               // job off the port between its openings
  };

  PortClaim();
  ~PortClaim();  // releases
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;

  // Claims `devicePath` (any name of the device: a link such as
  // /dev/serial/by-id/... claims the device it leads to). Releases an
  // earlier claim first. Unless the port is busy, the device's line
  // settings are saved (when it is a terminal that can be opened).
  Result Take(const std::string& devicePath, std::string& reason);

  // Puts the saved line settings back and drops the lock. Safe to call
  // when nothing is held, and more than once.
  void Release();

  // Whether the claim is held.
  bool Held() const;

  // The lock file that names the holder of `devicePath` ("" when the device
  // is not there or no lock folder of this user's can be made).
  static std::string LockFilePath(const std::string& devicePath);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
