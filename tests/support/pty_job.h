// A download over a real serial device: the virtual target program on a
// pseudo-terminal, which the port naming reaches as COM4 (QUORVEL_COM4),
// and the download job run in this process through the serial port.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "download/download_job.h"
#include "fakes.h"
#include "output/clock.h"
#include "serial/channel_factory.h"
#include "serial/port_names.h"

// Points COM4 at a pseudo-terminal for as long as it lives.
class Com4 {
 public:
  explicit Com4(const std::string& pty) { setenv("QUORVEL_COM4", pty.c_str(), 1); }
  ~Com4() { unsetenv("QUORVEL_COM4"); }
  Com4(const Com4&) = delete;
  Com4& operator=(const Com4&) = delete;
};

// Runs one download job of `firmware` on COM4 (the job's default port) with
// the real serial port and clock, reporting to `sink` and `prompt`; returns
// what DownloadWorker returns, the outcome in `outcome`.
inline int RunJobOnCom4(const std::string& firmware, RecordingSink& sink,
                        ScriptedPrompt& prompt, DownloadOutcome* outcome) {
  JobEnvironment env;
  env.sink = &sink;
  env.prompt = &prompt;
  env.clock = &SteadyClock::Instance();
  // COM4 resolved once, as the dialog does when Program is pressed.
  const PortAddress port = NumberedPort(4).value();
  env.makeChannel = [&prompt, &sink, port] { return MakePortChannel(port, prompt, &sink); };
  auto job = std::make_unique<DownloadJob>();
  job->firmwarePath = firmware;
  job->testBootloadersAllowed = true;  // the placeholders, into the virtual target
  return DownloadWorker(std::move(job), env, outcome);
}
