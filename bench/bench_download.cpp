// A whole download of a full dsPIC33FJ256GP710 image (171 rows of 512
// instructions) through `quorvel-flash program` at 115200 baud, against
// `quorvel-vtarget --baud-emulation` on a pseudo-terminal.
//
// Prints the wall time of the program next to what the download must take
// at the least: the time on the wire (10 bits a byte, each way), every pause
// the job and the protocol prescribe, and the target's simulated flash write
// time; and the program's CPU time and peak memory (ru_maxrss of the child,
// the figure /usr/bin/time -v reports).
//
//   bench_download [--flash PATH] [--vtarget PATH] [--runs N]
//                  [--write-time MS] [--reset-delay MS] [--verify 1]
//                  [--ser2net 1]
//
// With --ser2net 1 the program reaches the pseudo-terminal through ser2net
// on the loopback address, as a network port (rfc2217://127.0.0.1:PORT);
// bench/ser2net_vs_pty.sh compares the two.
//
// With --verify 1 the download reads the written rows back (program
// --verify --json); the read-back's own time (the result's verify_ms) is
// printed next to its time on the wire: per read the 4-byte request and
// the 1536-byte reply.
//
// Build quorvel-flash and quorvel-vtarget first; by default they are looked
// for beside this program's build directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/firmware_file.h"
#include "output/process_log.h"
#include "files.h"
#include "hex_text.h"
#include "child_process.h"
#include "ser2net_process.h"
#include "output/std_streams.h"

namespace {



long Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(pattern))) {
    return std::stol(m[1].str());
  }
  return -1;
}

struct Run {
  double wallMs, cpuMs, expectedMs, wireMs;
  long maxRssKiB;
  int exitStatus;
};

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  const std::string exeDir = ExecutableDirectory();
  std::string flash = exeDir + "/../src/cli/quorvel-flash";
  std::string vtarget = exeDir + "/../tools/vtarget/quorvel-vtarget";
  int runs = 1, writeTimeMs = 2, resetDelayMs = 1000;
  bool verify = false, network = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--flash") flash = argv[i + 1];
    else if (a == "--vtarget") vtarget = argv[i + 1];
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--write-time") writeTimeMs = std::atoi(argv[i + 1]);
    else if (a == "--reset-delay") resetDelayMs = std::atoi(argv[i + 1]);
    else if (a == "--verify") verify = std::atoi(argv[i + 1]) != 0;
    else if (a == "--ser2net") network = std::atoi(argv[i + 1]) != 0;
  }
  if (access(flash.c_str(), X_OK) != 0 || access(vtarget.c_str(), X_OK) != 0) {
    std::fprintf(stderr,
                 "bench_download: build quorvel-flash and quorvel-vtarget "
                 "first (or give --flash / --vtarget)\n");
    return 1;
  }

  char tmpl[] = "/tmp/qv_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string hex = HexFullImage(171);
  std::vector<uint8_t> bin(hex.size());
  ScrambleBytes(reinterpret_cast<const uint8_t*>(hex.data()), bin.data(),
                hex.size());
  const std::string file = dir + "/full.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bin.data()),
             static_cast<std::streamsize>(bin.size()));
  std::printf("image: 171 rows of 512 instructions, %zu bytes of HEX text\n",
              hex.size());

  std::vector<Run> results;
  for (int r = 0; r < runs; ++r) {
    // The previous run's path must not pass for this run's.
    std::remove((dir + "/vt.out").c_str());
    const pid_t vt = SpawnProcess(
        {vtarget, "--baud-emulation", "--write-time", std::to_string(writeTimeMs),
         "--reset-delay", std::to_string(resetDelayMs), "--exit-after-restarts",
         "1"},
        {}, "/dev/null", dir + "/vt.out", dir + "/vt.err");
    std::string pty;
    for (int i = 0; i < 200 && pty.empty(); ++i) {
      const std::string out = ReadFile(dir + "/vt.out");
      if (out.find('\n') != std::string::npos) pty = out.substr(0, out.find('\n'));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pty.empty()) {
      std::fprintf(stderr, "bench_download: the virtual target did not start\n");
      kill(vt, SIGTERM);
      return 1;
    }

    std::string port = pty;
    Ser2netProcess ser2net;
    if (network) {
      const std::vector<std::string> urls = ser2net.Start(dir, {pty});
      if (urls.empty()) {
        std::fprintf(stderr, "bench_download: ser2net did not start:\n%s",
                     ser2net.Output().c_str());
        kill(vt, SIGTERM);
        return 1;
      }
      port = urls[0];
    }

    const auto t0 = std::chrono::steady_clock::now();
    // COM4 named: without --port the program takes the only port present,
    // and a machine with a serial port of its own has two.
    std::vector<std::string> flashArgs = {flash,   "program", file,
                                          "--port", "COM4",   "--yes",
                                          "--log",  dir + "/log.log"};
    if (verify) flashArgs.insert(flashArgs.end(), {"--verify", "--json"});
    const pid_t fl =
        SpawnProcess(flashArgs, {"QUORVEL_COM4=" + port}, "/dev/null",
                     dir + "/fl.out", dir + "/fl.err");
    int status = 0;
    rusage ru{};
    wait4(fl, &status, 0, &ru);
    const auto t1 = std::chrono::steady_clock::now();
    int vtStatus = 0;
    waitpid(vt, &vtStatus, 0);
    ser2net.Stop();

    const std::string summary = ReadFile(dir + "/vt.err");
    const long in = Number(summary, R"(bytes received (\d+))");
    const long out = Number(summary, R"(sent (\d+))");
    const long rows = Number(summary, R"(program (\d+))") +
                      Number(summary, R"(EEPROM (\d+))") +
                      Number(summary, R"(configuration (\d+))");
    // 10 bits a byte. The two preamble frames (20 bytes each) go at 19200
    // and 9600, everything else at 115200.
    const double wire = (static_cast<double>(in - 40) + out) * 10000.0 / 115200 +
                        20 * 10000.0 / 19200 + 20 * 10000.0 / 9600;
    // Prescribed pauses: the preamble waits (4 x 100), the target's reset
    // delay after the 9600 frame (less the 200 ms the job already waits
    // after it), the handshake (100 after the start, 50 for the ID reply),
    // the version read and the address read (100 + 50 + 100 each), the 100
    // before the target read.
    // With the read-back: the 100 ms settle before its first read.
    const double pauses =
        400 + (resetDelayMs - 200) + 150 + 250 + 250 + 100 + (verify ? 100 : 0);
    const double writes = static_cast<double>(rows) * writeTimeMs;
    Run run;
    run.wallMs =
        std::chrono::duration<double, std::milli>(t1 - t0).count();
    run.cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
                (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
    run.wireMs = wire;
    run.expectedMs = wire + pauses + writes;
    run.maxRssKiB = ru.ru_maxrss;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    results.push_back(run);
    std::printf(
        "run %d: exit %d, wall %.0f ms, wire %.0f ms (in %ld, out %ld bytes), "
        "pauses %.0f ms, writes %ld x %d ms; expected %.0f ms, ratio %.3f; "
        "CPU %.0f ms (%.2f %% of wall); peak RSS %ld KiB\n",
        r + 1, run.exitStatus, run.wallMs, wire, in, out, pauses, rows,
        writeTimeMs, run.expectedMs, run.wallMs / run.expectedMs, run.cpuMs,
        100.0 * run.cpuMs / run.wallMs, run.maxRssKiB);
    if (verify && run.exitStatus == 0) {
      // The result object: the read-back's time and the rows it read.
      const std::string json = ReadFile(dir + "/fl.out");
      const long verifyMs = Number(json, R"("verify_ms": (\d+))");
      const long verified = Number(json, R"("rows_verified": (\d+))");
      // One read a row of 512 instructions: 4 bytes out, 1536 back.
      const double readWire = verified * (4 + 1536) * 10000.0 / 115200;
      // The read-back's own pause: 100 ms before the first read.
      std::printf(
          "run %d read-back: %ld rows in %ld ms, wire %.0f ms (+100 ms "
          "settle), ratio %.3f (%.3f with the settle)\n",
          r + 1, verified, verifyMs, readWire, verifyMs / readWire,
          verifyMs / (readWire + 100));
    }
    if (run.exitStatus != 0) {
      std::fprintf(stderr, "bench_download: the download failed:\n%s%s",
                   ReadFile(dir + "/fl.out").c_str(),
                   ReadFile(dir + "/fl.err").c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
