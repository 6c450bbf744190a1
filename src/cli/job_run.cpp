/*
 * Runs a job on a port from the command line. The signal loop runs the job on a worker thread and
 * turns stop signals into a stop request and then an abort, telling and logging each through the
 * console. The port test claims the port and opens it once. UnitRun binds one port, console, stop
 * flag and gate into the job's environment, and the claim its port test takes is held until Finish
 * releases it. ChooseJobLog settles the log path before the port is touched, and JobExitStatus
 * maps the outcome to the exit code.
 */
#include "cli/job_run.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "cli/options.h"
#include "download/program_start.h"
#include "output/clock.h"
#include "output/process_log.h"
#include "serial/channel_factory.h"

// Count 1 gives the stop text, naming the wait when a bootloader is held; any other count gives
// the abort text. For example, count 2 with SIGINT and nothing held gives "quorvel-flash program:
// interrupted (Ctrl-C): aborting now."
std::string StopNotice(const std::string& command, int sig, int count,
                       bool held, const std::string& wait) {
  std::string text = "quorvel-flash " + command + ": " + SignalName(sig);
  if (count == 1 && held) {
    return text + ": the bootloader is being finished (" + wait +
           "), then the job stops. A second Ctrl-C aborts now, at the risk "
           "of equipment that does not start.\n";
  }
  if (count == 1) {
    return text + ": the job stops at the next safe point. A second Ctrl-C "
                  "aborts at once.\n";
  }
  return text + (held ? ": aborting now; the bootloader is left incomplete "
                        "and the equipment may not start.\n"
                      : ": aborting now.\n");
}

// Any trailing run of '\n' and '\r' is replaced by one "\r\n": "x\n" becomes "x\r\n", and an empty
// text becomes "\r\n".
std::string NoticeRecord(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text + "\r\n";
}

void RunWithStopSignals(
    StopSignals& signals, std::atomic<int>& stop, Console& console,
    const std::function<std::string(int sig, int count)>& notice,
    const std::function<void()>& work) {
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    work();
    ended.store(true);
  });
  bool stopping = false;
  bool aborted = false;
  // Signals are waited for in 20 ms slices, so the end of the worker is seen within about 20 ms.
  while (!ended.load()) {
    const int sig = signals.Wait(20);
    // After the abort, later signals are still taken so that they are not left pending, but they
    // get no answer.
    if (sig == 0 || aborted) continue;
    // A first signal for which SignalAbortsAtOnce is false asks for the stop. A later signal, or a
    // first one for which it is true, aborts only when SignalAborts holds; otherwise it is
    // ignored.
    if (!stopping && !SignalAbortsAtOnce(sig)) {
      stopping = true;
      // The stop is asked for before the notice is made, so that a pass
      // that began meanwhile is named; the job's "stopped" line waits until
      // the notice is told and logged.
      console.NoticeAndLog(
          [&] {
            stop.store(kStopRequested);
            return notice(sig, 1);
          },
          NoticeRecord);
    } else if (SignalAborts(sig)) {
      stopping = true;
      aborted = true;
      // Made before the abort, which ends the hold it must tell of.
      console.NoticeAndLog(
          [&] {
            std::string text = notice(sig, 2);
            stop.store(kStopAbort);
            return text;
          },
          NoticeRecord);
    }
  }
  // ended is set only after work returns, so the loop exits only once the job is over, and join
  // does not wait long.
  worker.join();
}

void RunWithStopSignals(StopSignals& signals, std::atomic<int>& stop,
                        Console& console, const std::string& command,
                        const StopGate& gate,
                        const std::function<void()>& work) {
  RunWithStopSignals(
      signals, stop, console,
      [&](int sig, int count) {
        // Held() is read when the notice is made, so the text tells whether a bootloader pass is
        // being held at that moment.
        return StopNotice(command, sig, count, gate.Held(),
                          ExpectedWaitText(gate));
      },
      work);
}

std::unique_ptr<CCommChannel> MakeJobChannel(const PortAddress& port,
                                             Console& console) {
  return MakePortChannel(port, console, &console);
}

bool TestJobPort(PortClaim& claim, const PortAddress& port,
                 const DownloadJob& job, Console& console, std::string& reason,
                 bool* busy) {
  // busy is cleared first, so that a flag left over from an earlier test does not survive; it
  // becomes true only when the claim fails.
  if (busy != nullptr) *busy = false;
  if (!ClaimJobPort(claim, port, console, reason)) {
    if (busy != nullptr) *busy = true;
    return false;
  }
  std::unique_ptr<CCommChannel> channel = MakeJobChannel(port, console);
  // Only 1 counts as opened. On failure the channel's own error becomes the reason, and the claim
  // stays held.
  if (channel->Open(job.baudRate, job.signalType) != 1) {
    reason = channel->LastError();
    return false;
  }
  // The job later opens a fresh channel of its own, through Environment's makeChannel.
  channel->Close();
  return true;
}

UnitRun::UnitRun(const char* command, const PortArgument& port,
                 Console& console, std::atomic<int>& stop, StopGate& gate)
    : command_(command),
      port_(port),
      console_(console),
      stop_(stop),
      gate_(gate) {
  console_.SetStopRequest(&stop_);
}

DownloadJob UnitRun::Job(int baud, int signalType) const {
  // The job and the log speak of a port number: the number given, or the
  // one the path maps to (0 when none); the device is opened by its path.
  DownloadJob job;
  job.portNumber = port_.portNumber;
  job.baudRate = baud;
  job.signalType = signalType;
  return job;
}

void UnitRun::PortFailNotice(const std::string& reason) {
  // portBusy_ is the one set by the last TestJobPort; it picks the busy code or the cannot-open
  // code.
  PortNotOpened({JobEvent::Kind::PortNotOpened,
                 portBusy_ ? JobEvent::kPortBusy : JobEvent::kPortCannotOpen,
                 reason});
}

void UnitRun::PortNotOpened(const JobEvent& event) {
  // The dialog's "Port Open Fail" box says less than the reason; the log
  // keeps it.
  console_.Notice(std::string("quorvel-flash ") + command_ + ": " +
                  PortOpenFailText(port_.address.Name(), event.text) + "\n");
  if (event.code == JobEvent::kPortBusy) return;  // the port is right
  console_.Notice(MissingPortHint());
}

bool UnitRun::StartDownload(const DownloadJob& job) {
  const ProgramStart start = BeginProgram(
      job, console_, console_, /*clearDisplay=*/nullptr,
      [&](std::string& reason) {
        // The port test runs inside BeginProgram and updates portBusy_ for PortFailNotice.
        return TestJobPort(claim_, port_.address, job, console_, reason,
                           &portBusy_);
      },
      nullptr, [&](const std::string& reason) { PortFailNotice(reason); });
  // Only Ready counts as started; every other ProgramStart value is false.
  return start == ProgramStart::Ready;
}

bool UnitRun::TestPort(const DownloadJob& job) {
  std::string reason;
  if (TestJobPort(claim_, port_.address, job, console_, reason,
                  &portBusy_)) {
    return true;
  }
  console_.LogLine("Port Open Fail  \r\n");
  PortFailNotice(reason);
  return false;
}

JobEnvironment UnitRun::Environment() {
  JobEnvironment env;
  env.sink = &console_;
  env.prompt = &console_;
  env.clock = &SteadyClock::Instance();
  // The lambda captures this, so the UnitRun must outlive any use of the environment's
  // makeChannel.
  env.makeChannel = [this] {
    return MakeJobChannel(port_.address, console_);
  };
  env.stopRequest = &stop_;
  env.stopGate = &gate_;
  env.events = &console_;
  return env;
}

void UnitRun::Finish(const std::string& targetNote,
                     bool testBootloadersRefused) {
  // The port is released before the notices are written.
  claim_.Release();
  if (testBootloadersRefused) console_.Notice(TestBootloadersHint(command_));
  // What the equipment holds now (the job has logged it).
  std::string note = targetNote;
  // Trailing newlines, carriage returns and spaces are dropped: "Bootloader 2.1 \r\n" becomes
  // "Bootloader 2.1". A note made only of these gives no notice at all.
  while (!note.empty() &&
         (note.back() == '\n' || note.back() == '\r' || note.back() == ' '))
    note.pop_back();
  if (!note.empty())
    console_.Notice(std::string("quorvel-flash ") + command_ + ": " + note +
                    "\n");
}

bool ChooseJobLog(const char* command, std::string& logPath,
                  std::vector<std::string>* tried) {
  if (logPath.empty()) {
    // With no log named, a path is chosen among the current log places; this branch always returns
    // true.
    logPath = ChooseLogFilePath(CurrentLogPlaces(), tried);
    return true;
  }
  // A log named on the command line that cannot be written would lose the
  // whole job's records: refused before the port is touched.
  int err = 0;
  if (CanAppendLog(logPath, &err)) return true;
  std::fprintf(stderr,
               "quorvel-flash %s: cannot write the process log '%s': %s\n",
               command, logPath.c_str(), std::strerror(err));
  return false;
}

int JobExitStatus(bool done, bool stopped, const std::atomic<int>& stop) {
  if (done) return 0;
  // done gives 0. A job that is not done gives 130 when it stopped or any stop was asked for, and
  // 1 otherwise.
  return stopped || stop.load() != 0 ? 130 : 1;
}
