// The pty front end of the virtual target: a pseudo-terminal whose master
// side plays the target and whose slave side the host opens like a serial
// port.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "target.h"

namespace vtarget {

class PtyServer {
 public:
  explicit PtyServer(Target& target) : target_(target) {}
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // Creates the pseudo-terminal (raw, 9600 baud until the host sets its
  // rate); false with a reason in `error`.
  bool Start(std::string& error);
  const std::string& SlavePath() const { return slavePath_; }

  // Serves the host until `stop` is set, the target hangs up (the master is
  // then closed, so the host sees the line go away), or `exitAfterRestarts`
  // (when not 0) restarts have happened and the host has closed the line
  // (or 3 s have passed).
  void Run(const std::atomic<bool>& stop, int exitAfterRestarts);

  // Closes the master side.
  void Stop();

 private:
  static uint32_t NowMs();
  int ReadBaud() const;
  void Deliver(uint32_t now);
  void Settle();

  Target& target_;
  int master_ = -1;
  std::string slavePath_;
  bool hostPresent_ = false;
  int baud_ = 0;
  std::vector<uint8_t> pending_;  // collected from the target, not yet written
};

}  // namespace vtarget
