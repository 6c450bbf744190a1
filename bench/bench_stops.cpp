// How quickly the download gives up and stops, on a real pseudo-terminal
// with the real clock:
//
//  1. Each looping wait against a line that babbles (a thread writes 0x55
//     into the other side as fast as the pseudo-terminal takes it): the wall
//     time until the wait gives up, the waiting thread's CPU time over that
//     wall time, and how many noise bytes went by.
//  2. A whole job against the virtual target (in this process, on its own
//     pseudo-terminal, with baud emulation at 115200): the time from a stop
//     request (or an abort) to the job's end, in each phase.
//
//   bench_stops [--runs N]
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download/download_job.h"
#include "download/firmware_file.h"
#include "download/handshake.h"
#include "hex_text.h"
#include "pty_server.h"
#include "sample_images.h"
#include "serial/channel_factory.h"
#include "serial/port_names.h"
#include "serial/serial_port.h"
#include "target/device_table.h"
#include "target/pic/pic_programmer.h"
#include "options.h"
#include "target.h"
#include "output/std_streams.h"

namespace {

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

class NullSink final : public StatusSink {
 public:
  void StatusLine(const std::string& t) override {
    if (onLine) onLine(t);
  }
  void Progress(int, const std::string& l) override {
    if (onProgress) onProgress(l);
  }
  void LogLine(const std::string&) override {}
  void DisplayOnly(const std::string&) override {}
  std::function<void(const std::string&)> onLine, onProgress;
};

// ---- 1. waits under a babbling line -----------------------------------

struct Babbler {
  Babbler() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    grantpt(master);
    unlockpt(master);
    slave = ptsname(master);
  }
  ~Babbler() {
    Stop();
    close(master);
  }
  void Start() {
    run = true;
    thread = std::thread([this] {
      std::vector<uint8_t> noise(4096, 0x55);
      while (run) {
        const ssize_t n = write(master, noise.data(), noise.size());
        if (n > 0) written += static_cast<uint64_t>(n);
        else usleep(50);
        // Whatever the host sends is read and dropped.
        uint8_t sink[4096];
        while (read(master, sink, sizeof sink) > 0) {
        }
      }
    });
  }
  void Stop() {
    run = false;
    if (thread.joinable()) thread.join();
  }
  int master = -1;
  std::string slave;
  std::atomic<bool> run{false};
  std::atomic<uint64_t> written{0};
  std::thread thread;
};

struct WaitResult {
  double wallMs, cpuMs;
  uint64_t bytes;
};

WaitResult TimeWait(int baud, const std::function<void(CProgramerPIC&)>& wait) {
  Babbler line;
  SilentPrompt& prompt = SilentPrompt::Instance();
  CSerialPort port(prompt);
  if (port.OpenPath(line.slave, baud, 0) != 1) {
    std::fprintf(stderr, "cannot open %s\n", line.slave.c_str());
    std::exit(1);
  }
  CProgramerPIC pic(&port, SteadyClock::Instance(), prompt);
  pic.baudRate = baud;
  line.Start();
  const double t0 = NowMs(), c0 = ThreadCpuMs();
  wait(pic);
  const double wall = NowMs() - t0, cpu = ThreadCpuMs() - c0;
  line.Stop();
  port.Close();
  return {wall, cpu, line.written.load()};
}

void BenchWaits(int runs) {
  struct Case {
    const char* name;
    std::function<void(CProgramerPIC&)> wait;
  };
  const std::string row = HexRecord(0, 0x1800, {1, 2, 3, 0});
  const std::vector<Case> cases = {
      {"reset wait (10 s window)",
       [](CProgramerPIC& p) {
         DeviceEntry d{};
         IdentifyTarget(p, d);
       }},
      {"row acknowledgement (5 x 500 ms)",
       [&](CProgramerPIC& p) {
         p.CreateMemory(kFamilyDsPic33F);
         p.ReadHexBuffer(row.data(), static_cast<int>(row.size()));
         p.memory[3]->PackRow();
         p.memory[3]->baudRate = p.baudRate;
         p.memory[3]->WriteRow(p.channel);
       }},
      {"version request (5 x 50 ms)",
       [](CProgramerPIC& p) {
         VersionInfo info;
         int flag = 0;
         p.ReadTargetVersion(&info, &flag);
       }},
      {"read-back (5 x 1000 ms)",
       [](CProgramerPIC& p) {
         p.CreateMemory(kFamilyDsPic33F);
         p.ReadTargetData();
       }},
  };
  std::printf("waits under a babbling line (pseudo-terminal, %d runs, "
              "median / max)\n",
              runs);
  std::printf("  %-34s %8s %18s %12s %14s\n", "wait", "baud", "gives up after",
              "CPU", "noise");
  for (const Case& c : cases) {
    for (int baud : {115200}) {
      std::vector<WaitResult> r;
      for (int i = 0; i < runs; ++i) r.push_back(TimeWait(baud, c.wait));
      std::sort(r.begin(), r.end(), [](auto& a, auto& b) {
        return a.wallMs < b.wallMs;
      });
      const WaitResult& med = r[r.size() / 2];
      double maxCpu = 0;
      for (auto& x : r) maxCpu = std::max(maxCpu, 100.0 * x.cpuMs / x.wallMs);
      std::printf("  %-34s %8d %8.0f / %6.0f ms %5.1f / %4.1f %% %9.1f MB/s\n",
                  c.name, baud, med.wallMs, r.back().wallMs,
                  100.0 * med.cpuMs / med.wallMs, maxCpu,
                  med.bytes / med.wallMs / 1000.0);
    }
  }
}

// ---- 2. stop latency in each phase ------------------------------------

// Product 13500, version 2.5 and 20 program rows of instructions after it.
std::string AppImage() {
  return PicAppHex({.fillers = 20 * 512, .filler = [](unsigned unit) {
                      const unsigned i = (unit - 0xC04) / 2;
                      return std::array<uint8_t, 3>{static_cast<uint8_t>(i),
                                                    static_cast<uint8_t>(i >> 8), 0x01};
                    }});
}

struct PhaseResult {
  double ms;
  DownloadOutcome outcome;
};

// Runs one job; `arm` decides when to raise the request (returns the level
// to raise when a line or progress label passes, 0 otherwise).
PhaseResult RunPhase(const std::string& firmware, uint16_t bootVersion,
                     bool noReset, const std::string& triggerLine,
                     int triggerProgress, int level, double delayMs) {
  vtarget::Options options;
  options.bootVersion = bootVersion;
  options.resetDelayMs = 200;
  options.noReset = noReset;
  options.baudEmulation = true;
  vtarget::Target target(options);
  vtarget::PtyServer server(target);
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  std::atomic<bool> serverStop{false};
  std::thread serve([&] { server.Run(serverStop, 0); });

  // The request comes from another thread, `delayMs` after the trigger,
  // as a front end's would: at no particular point of the job's loops.
  std::atomic<int> request{0};
  std::atomic<double> raisedAt{0};
  std::atomic<bool> armed{false}, jobEnded{false};
  int progressSeen = 0;
  auto raise = [&] { armed = true; };
  std::thread raiser([&] {
    while (!armed && !jobEnded) usleep(200);
    if (jobEnded) return;
    std::this_thread::sleep_for(std::chrono::microseconds(
        static_cast<long>(delayMs * 1000)));
    raisedAt = NowMs();
    request = level;
  });
  NullSink sink;
  sink.onLine = [&](const std::string& t) {
    if (!triggerLine.empty() && t == triggerLine) raise();
  };
  sink.onProgress = [&](const std::string& l) {
    if (triggerProgress >= 0 && l == "Flash Programing..." &&
        progressSeen++ == triggerProgress)
      raise();
  };
  JobEnvironment env;
  env.sink = &sink;
  env.prompt = &SilentPrompt::Instance();
  env.clock = &SteadyClock::Instance();
  // Port 4 is the virtual target's pseudo-terminal.
  setenv("QUORVEL_COM4", server.SlavePath().c_str(), 1);
  const PortAddress port = NumberedPort(4).value();
  env.makeChannel = [port] {
    return MakePortChannel(port, SilentPrompt::Instance());
  };
  env.stopRequest = &request;
  auto job = std::make_unique<DownloadJob>();
  job->testBootloadersAllowed = true;  // the placeholders, into the virtual target
  job->firmwarePath = firmware;
  job->portNumber = 4;
  job->baudRate = 115200;
  DownloadOutcome outcome = DownloadOutcome::Failed;
  DownloadWorker(std::move(job), env, &outcome);
  const double end = NowMs();
  jobEnded = true;
  raiser.join();
  serverStop = true;
  serve.join();
  server.Stop();
  return {raisedAt.load() > 0 ? end - raisedAt.load() : -1, outcome};
}

void BenchStops(int runs) {
  char tmpl[] = "/tmp/qv_bench_stops_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string text = AppImage();
  std::vector<uint8_t> scrambled(text.size());
  ScrambleBytes(reinterpret_cast<const uint8_t*>(text.data()), scrambled.data(),
                text.size());
  const std::string firmware = dir + "/app.bin";
  if (FILE* f = std::fopen(firmware.c_str(), "wb")) {
    std::fwrite(scrambled.data(), 1, scrambled.size(), f);
    std::fclose(f);
  }
  struct Phase {
    const char* name;
    uint16_t boot;
    bool noReset;
    const char* line;
    int progress;
    int level;
  };
  const std::vector<Phase> phases = {
      {"waiting for the reset, stop", 2500, true,
       "[Message] : Waiting for Hardware Reset..\r\n", -1, kStopRequested},
      {"version requests, stop", 2500, false,
       "[Message] : Found MicroProcessor (ID:0x00ff, PI:0x03)\r\n", -1,
       kStopRequested},
      {"application row, stop", 2500, false, "", 2, kStopRequested},
      {"application row, abort", 2500, false, "", 2, kStopAbort},
      {"bootloader row, stop (held)", 2000, false, "", 0, kStopRequested},
      {"bootloader row, abort", 2000, false, "", 0, kStopAbort},
      {"between passes, stop", 2000, false,
       "[Message] : Successfully Done !!\r\n", -1, kStopRequested},
  };
  std::printf("\nstop request to the job's end (115200 baud, baud emulation, "
              "%d runs, min / median / max)\n",
              runs);
  for (const Phase& p : phases) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      // A different moment in every run, 3 to 60 ms after the trigger.
      const double delay = 3.0 + (i * 37) % 58;
      const PhaseResult r = RunPhase(firmware, p.boot, p.noReset, p.line,
                                     p.progress, p.level, delay);
      if (r.ms >= 0) ms.push_back(r.ms);
    }
    if (ms.empty()) continue;
    std::sort(ms.begin(), ms.end());
    std::printf("  %-34s %7.1f / %7.1f / %7.1f ms\n", p.name, ms.front(),
                ms[ms.size() / 2], ms.back());
  }
  std::remove(firmware.c_str());
  rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  BenchWaits(runs);
  BenchStops(runs);
  return 0;
}
