// A tray of units programmed at once: `quorvel-flash program` with 1, 4 and
// 16 ports, each against its own `quorvel-vtarget --baud-emulation` at
// 115200 baud, every unit taking a full dsPIC33FJ256GP710 image (171 rows of
// 512 instructions).
//
// Prints, per number of units, the wall time of the program and its CPU
// time (user + system, of the programming process alone) as min / median /
// max over the runs, and the median wall time against the median of one
// unit (a single --port run).
//
//   bench_tray [--flash PATH] [--vtarget PATH] [--runs N] [--units 1,4,16]
//              [--rows R] [--write-time MS] [--reset-delay MS]
//
// Build quorvel-flash and quorvel-vtarget first; by default they are looked
// for beside this program's build directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/firmware_file.h"
#include "files.h"
#include "hex_text.h"
#include "child_process.h"
#include "output/process_log.h"
#include "output/std_streams.h"

namespace {


// Adds the user and system times of one rusage in milliseconds, summing seconds and microseconds
// separately: 1 s + 250000 µs of user time and 0 s + 500000 µs of system time give 1000 + 750 =
// 1750 ms.
double CpuMs(const rusage& ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

struct Stats {
  double min, median, max;
};

// Takes the samples by value, so sorting leaves the caller's vectors as they were; it needs at
// least one sample. An even count averages the two middle values: {3, 9, 5, 7} sorts to {3, 5, 7,
// 9}, and the median is (5 + 7) / 2 = 6.
Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  const std::string exeDir = ExecutableDirectory();
  std::string flash = exeDir + "/../src/cli/quorvel-flash";
  std::string vtarget = exeDir + "/../tools/vtarget/quorvel-vtarget";
  int runs = 3, rows = 171, writeTimeMs = 2, resetDelayMs = 1000;
  std::vector<int> counts = {1, 4, 16};
  // Options are read as name and value pairs: a last name with no value after it is ignored, and
  // so is an unknown name together with the word that follows it.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--flash") flash = argv[i + 1];
    else if (a == "--vtarget") vtarget = argv[i + 1];
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--rows") rows = std::max(2, std::atoi(argv[i + 1]));
    else if (a == "--write-time") writeTimeMs = std::atoi(argv[i + 1]);
    else if (a == "--reset-delay") resetDelayMs = std::atoi(argv[i + 1]);
    else if (a == "--units") {
      // An entry that is not a positive number is dropped, so "1,x,4" runs trays of 1 and 4; a
      // list with no valid entry leaves no trays to run.
      counts.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string one; std::getline(list, one, ',');)
        if (std::atoi(one.c_str()) > 0) counts.push_back(std::atoi(one.c_str()));
    }
  }
  if (access(flash.c_str(), X_OK) != 0 || access(vtarget.c_str(), X_OK) != 0) {
    std::fprintf(stderr,
                 "bench_tray: build quorvel-flash and quorvel-vtarget first "
                 "(or give --flash / --vtarget)\n");
    return 1;
  }

  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/qv_tray_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // The image is built once, passed through ScrambleBytes into full.bin, and that one file is used
  // by every tray and run.
  const std::string hex = HexFullImage(rows);
  std::vector<uint8_t> bin(hex.size());
  ScrambleBytes(reinterpret_cast<const uint8_t*>(hex.data()), bin.data(),
                hex.size());
  const std::string file = dir + "/full.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bin.data()),
             static_cast<std::streamsize>(bin.size()));
  std::printf("image: %d rows of 512 instructions, %zu bytes of HEX text; "
              "%d runs per tray\n",
              rows, hex.size(), runs);
  std::fflush(stdout);

  double oneUnitMedian = 0;
  for (const int units : counts) {
    std::vector<double> walls, cpus, targetCpus;
    for (int r = 0; r < runs; ++r) {
      std::vector<pid_t> targets;
      std::vector<std::string> ports;
      for (int u = 0; u < units; ++u) {
        // Each unit's files are named by its index and reused from run to run. The old .out is
        // removed first because its first line is taken as the pty name, and a file left by the
        // last run would already hold one.
        const std::string base = dir + "/vt" + std::to_string(u);
        std::remove((base + ".out").c_str());
        targets.push_back(SpawnProcess(
            {vtarget, "--baud-emulation", "--write-time",
             std::to_string(writeTimeMs), "--reset-delay",
             std::to_string(resetDelayMs), "--exit-after-restarts", "1"},
            {}, "/dev/null", base + ".out", base + ".err"));
        std::string pty;
        // Polls up to 300 times at 10 ms, about 3 s in all, for the first full line of the
        // target's output, which is used as its port.
        for (int i = 0; i < 300 && pty.empty(); ++i) {
          const std::string out = ReadFile(base + ".out");
          if (out.find('\n') != std::string::npos)
            pty = out.substr(0, out.find('\n'));
          else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pty.empty()) {
          std::fprintf(stderr, "bench_tray: a virtual target did not start\n");
          for (pid_t t : targets) kill(t, SIGTERM);
          return 1;
        }
        ports.push_back(pty);
      }
      std::vector<std::string> args = {flash, "program", file, "--yes",
                                       "--log", dir + "/log.log"};
      // Every unit adds one --port pair, so a tray of 16 is a single program run given 16 ports.
      for (const std::string& p : ports) args.insert(args.end(), {"--port", p});

      // The clock starts only after all targets have given their ports, so the wall time covers
      // the programming process alone.
      const auto t0 = std::chrono::steady_clock::now();
      const pid_t fl =
          SpawnProcess(args, {}, "/dev/null", dir + "/fl.out", dir + "/fl.err");
      int status = 0;
      rusage ru{};
      // The rusage filled here is that of the programming process alone; the targets' CPU is
      // gathered separately below.
      wait4(fl, &status, 0, &ru);
      const auto t1 = std::chrono::steady_clock::now();
      double targetCpu = 0;
      // The targets are reaped after t1, so waiting for them does not enter the wall time.
      for (pid_t t : targets) {
        rusage tr{};
        int ts = 0;
        wait4(t, &ts, 0, &tr);
        targetCpu += CpuMs(tr);
      }
      // A process ended by a signal is given exit -1, which the check below treats as a failed
      // run.
      const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      const double wall =
          std::chrono::duration<double, std::milli>(t1 - t0).count();
      std::printf("%2d units, run %d: exit %d, wall %.0f ms, CPU %.0f ms "
                  "(%.2f %% of wall; targets %.0f ms)\n",
                  units, r + 1, exitStatus, wall, CpuMs(ru),
                  100.0 * CpuMs(ru) / wall, targetCpu);
      std::fflush(stdout);
      if (exitStatus != 0) {
        std::fprintf(stderr, "bench_tray: the run failed:\n%s%s",
                     ReadFile(dir + "/fl.out").c_str(),
                     ReadFile(dir + "/fl.err").c_str());
        std::filesystem::remove_all(dir);
        return 1;
      }
      walls.push_back(wall);
      cpus.push_back(CpuMs(ru));
      targetCpus.push_back(targetCpu);
    }
    const Stats w = Of(walls), c = Of(cpus), t = Of(targetCpus);
    // The ratio needs a tray of 1 to have run first: it is printed only for trays listed after 1
    // in --units, and the tray of 1 itself shows 1.000.
    if (units == 1) oneUnitMedian = w.median;
    std::printf("%2d units: wall %.0f / %.0f / %.0f ms (min / median / max)",
                units, w.min, w.median, w.max);
    if (oneUnitMedian > 0)
      std::printf(", median %.3f x one unit's", w.median / oneUnitMedian);
    std::printf("; CPU %.0f / %.0f / %.0f ms; targets' CPU %.0f / %.0f / "
                "%.0f ms\n",
                c.min, c.median, c.max, t.min, t.median, t.max);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
