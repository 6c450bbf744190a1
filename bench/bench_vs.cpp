// Times whole processes side by side: command A and, with --vs, command B,
// run in turn (A B A B ...) so that a drift of the machine's speed moves
// both alike, and the ratio A/B taken pair by pair. Prints each command's
// wall time and peak memory (the system's accounting of the finished
// process, descendants it waited for included) as minimum, median and
// maximum, and the median of the pair ratios.
//
//   bench_vs [--runs N] [--warmup N] -- COMMAND [ARG ...] [--vs COMMAND [ARG ...]]
//
// e.g. the firmware reader against objcopy on the same image:
//   bench_parse --write /tmp/fw.bin --plain /tmp/fw.hex
//   bench_vs --runs 30 -- quorvel-flash info /tmp/fw.bin
//       --vs objcopy -I ihex -O binary /tmp/fw.hex /tmp/fw.out
//
// Peak memory is the command's own high-water mark (VmHWM), read when it
// exits, in runs of their own after the timed ones: the system's
// accounting of a finished child also counts the memory of the process
// that started it, up to its exec.
// The commands' output goes to /dev/null; a command that fails is reported
// and ends the run (exit status 1).
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "output/std_streams.h"

extern char** environ;

namespace {

// Runs the command once; false when it could not start or did not exit 0.
bool RunOnce(const std::vector<char*>& argv, double* wallMs) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int spawned =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "bench_vs: cannot start %s: %s\n", argv[0],
                 std::strerror(spawned));
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const auto end = std::chrono::steady_clock::now();
  *wallMs = std::chrono::duration<double, std::milli>(end - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_vs: %s did not exit 0 (status 0x%x)\n",
                 argv[0], static_cast<unsigned>(status));
    return false;
  }
  return true;
}

// The process's memory high-water mark in KiB (VmHWM), or -1.
long HighWaterKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// Runs the command once, traced only so that it stops as it exits, and
// reads its high-water mark there; -1 when that could not be done.
long PeakOnce(const std::vector<char*>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  long peak = -1;
  int status = 0;
  bool optionsSet = false;
  while (::waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    if (!optionsSet) {
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC));
      optionsSet = true;
    } else if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = HighWaterKiB(pid);
    } else if ((status >> 8) != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      deliver = WSTOPSIG(status);  // a signal of the command's own
    }
    ::ptrace(PTRACE_CONT, pid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  return peak;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Print(const char* what, const std::vector<double>& v, const char* unit) {
  std::printf("%-16s %10.3f %10.3f %10.3f %s\n", what,
              *std::min_element(v.begin(), v.end()), Median(v),
              *std::max_element(v.begin(), v.end()), unit);
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_vs [--runs N] [--warmup N] -- COMMAND [ARG ...] "
               "[--vs COMMAND [ARG ...]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  int runs = 20, warmup = 2;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--runs") == 0 && hasValue) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--warmup") == 0 && hasValue) {
      warmup = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }
  if (i >= argc || runs < 1 || warmup < 0) return Usage();
  std::vector<char*> a, b;
  std::vector<char*>* into = &a;
  for (++i; i < argc; ++i) {
    if (std::strcmp(argv[i], "--vs") == 0 && into == &a) {
      into = &b;
      continue;
    }
    into->push_back(argv[i]);
  }
  if (a.empty() || (into == &b && b.empty())) return Usage();
  a.push_back(nullptr);
  if (!b.empty()) b.push_back(nullptr);

  std::vector<double> wallA, wallB, peakA, peakB, ratio;
  for (int r = -warmup; r < runs; ++r) {
    double ta = 0, tb = 0;
    if (!RunOnce(a, &ta)) return 1;
    if (!b.empty() && !RunOnce(b, &tb)) return 1;
    if (r < 0) continue;
    wallA.push_back(ta);
    if (!b.empty()) {
      wallB.push_back(tb);
      ratio.push_back(ta / tb);
    }
  }
  for (int r = 0; r < 3; ++r) {
    peakA.push_back(static_cast<double>(PeakOnce(a)));
    if (!b.empty()) peakB.push_back(static_cast<double>(PeakOnce(b)));
  }
  std::printf("%d timed runs each%s, 3 more for peak memory (min, median, "
              "max)\n",
              runs, b.empty() ? "" : ", A and B in turn");
  Print("A wall", wallA, "ms");
  Print("A peak memory", peakA, "KiB");
  if (!b.empty()) {
    Print("B wall", wallB, "ms");
    Print("B peak memory", peakB, "KiB");
    Print("A/B wall", ratio, "");
  }
  return 0;
}
