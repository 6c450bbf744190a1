// Running a unit's job from the command line, as program (one port or a
// tray of them) and identify share it: the stop signals taken while the
// job runs, the port test, the job's environment, and what the operator is
// told when the port cannot be had and when the job has ended.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/terminal.h"
#include "download/download_job.h"
#include "output/stop.h"
#include "serial/channel.h"
#include "serial/port_claim.h"
#include "serial/port_names.h"

// What the operator is told at once on the first and the second stop
// signal; `held` while the job finishes a bootloader before it stops, which
// takes `wait` (see ExpectedWaitText).
std::string StopNotice(const std::string& command, int sig, int count,
                       bool held, const std::string& wait = "a few seconds");

// A notice of the front end's own as a log record: its line end as the
// status lines end theirs.
std::string NoticeRecord(std::string text);

// Runs `work` (the job, or the jobs of a tray) on a worker thread, which
// inherits the blocked stop signals, and takes those signals on this thread
// meanwhile. The first one raises `stop` to a stop at the next safe point
// (during the bootloader pass, at its end), a later one that SignalAborts
// to an abort (further signals change nothing and are not answered). The
// stop and the abort are each answered once on standard error at once with
// `notice(signal, count)` (count 1 for the stop, 2 for the abort), and the
// notice is also a record of the process log. The stop request is raised
// before `notice` is called, so a bootloader pass that begins meanwhile is
// named as such; the abort only after it, because an abort ends the
// bootloader writing at once and the notice must still see that it was
// cut. A question waiting on the terminal sees the request within its poll
// slice.
void RunWithStopSignals(
    StopSignals& signals, std::atomic<int>& stop, Console& console,
    const std::function<std::string(int sig, int count)>& notice,
    const std::function<void()>& work);

// The same for a single job whose bootloader writing `gate` tells.
void RunWithStopSignals(StopSignals& signals, std::atomic<int>& stop,
                        Console& console, const std::string& command,
                        const StopGate& gate,
                        const std::function<void()>& work);

// A fresh, closed channel to the job's port, the device its --port
// resolved to.
std::unique_ptr<CCommChannel> MakeJobChannel(const PortAddress& port,
                                             Console& console);

// The port test before a job: the port is claimed for the job (the claim
// is kept) and opened and closed once. False with the reason otherwise;
// `busy` tells a port that is right but claimed by another program.
bool TestJobPort(PortClaim& claim, const PortAddress& port,
                 const DownloadJob& job, Console& console, std::string& reason,
                 bool* busy = nullptr);

// One unit's job on its port, for program and identify, one port or a
// tray: the job's port and line settings, its console and stop request;
// the port claimed from the port test until Finish.
class UnitRun {
 public:
  UnitRun(const char* command, const PortArgument& port, Console& console,
          std::atomic<int>& stop, StopGate& gate);

  // The job on this unit's port: port number and line settings.
  DownloadJob Job(int baud, int signalType) const;

  // The download's start (BeginProgram): its port test claims the port;
  // when the port cannot be had, its reason and a hint go to the operator.
  bool StartDownload(const DownloadJob& job);

  // The port test of identify: the same claim and test, and the same
  // words; the log says "Port Open Fail" as a download's start does.
  bool TestPort(const DownloadJob& job);

  // What the job runs with: this console, the steady clock, a channel to
  // the port, the stop request and gate.
  JobEnvironment Environment();

  // The job has ended: the port goes back (its line settings restored
  // before anything more is printed: the port may be this very terminal),
  // then the hint on test bootloaders and the job's note on what the
  // equipment holds now, each on standard error.
  void Finish(const std::string& targetNote, bool testBootloadersRefused);

 private:
  void PortFailNotice(const std::string& reason);
  // The port's own reason, and a hint on naming ports unless the port is
  // right and only held by another program.
  void PortNotOpened(const JobEvent& event);

  const char* command_;
  const PortArgument port_;
  Console& console_;
  std::atomic<int>& stop_;
  StopGate& gate_;
  PortClaim claim_;
  bool portBusy_ = false;
};

// The process log of a job: `logPath` as --log named it, which must be
// writable (else the usage error is reported: false); without --log the
// first place that can be written, "" when none (`tried` then lists the
// places).
bool ChooseJobLog(const char* command, std::string& logPath,
                  std::vector<std::string>* tried = nullptr);

// The exit status of a job that ended with `done` (programmed, identified)
// or not: 0, 130 when stopped or when a stop was asked for, else 1.
int JobExitStatus(bool done, bool stopped, const std::atomic<int>& stop);
