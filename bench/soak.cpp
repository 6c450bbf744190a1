// Soak: many consecutive downloads through the job API, each on its own
// worker thread as the programs run it, against the virtual target program
// on pseudo-terminals (no baud emulation), alternating the two target
// families. Prints the open descriptors, threads and resident memory of
// this process at the start, after the first download of each family,
// every 100 downloads and at the end, and how many downloads did not program the target.
//
//   soak [--downloads N] [--vtarget PATH]
//
// Exit status 0 when every download programmed its target and neither the
// descriptors nor the threads grew; a report to read, not a test.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/download_job.h"
#include "output/clock.h"
#include "output/sink.h"
#include "serial/channel_factory.h"
#include "serial/port_names.h"
#include "output/std_streams.h"

namespace {

struct Usage {
  int fds = 0;
  int threads = 0;
  long rssKb = 0;
};

Usage Measure() {
  Usage u;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++u.fds;
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
  }
  return u;
}

void Print(const char* when, int done, const Usage& u) {
  std::printf("%-22s downloads %4d  fds %3d  threads %2d  rss %6ld KiB\n", when,
              done, u.fds, u.threads, u.rssKb);
  std::fflush(stdout);
}

// The front end of the soak: counts what a download reports, answers every
// question with Yes (as `quorvel-flash program --yes` does).
class SoakFrontEnd final : public StatusSink, public OperatorPrompt {
 public:
  void StatusLine(const std::string& t) override { last = t; }
  void Progress(int, const std::string&) override {}
  void LogLine(const std::string&) override {}
  void DisplayOnly(const std::string&) override {}
  void Message(BoxStyle, const std::string&, const std::string& t) override {
    lastBox = t;
  }
  bool Ask(BoxStyle, const std::string&, const std::string&) override {
    return true;
  }
  std::string last, lastBox;
};

std::string ExecutableDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

// Starts the virtual target program for `device`; returns its pid and
// fills `pty` with its pseudo-terminal.
pid_t StartTarget(const std::string& exe, const std::string& device,
                  const std::string& outFile, std::string& pty) {
  std::filesystem::remove(outFile);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open("/dev/null", O_WRONLY);
    if (o < 0 || e < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    execl(exe.c_str(), exe.c_str(), "--device", device.c_str(), "--reset-delay",
          "400", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(outFile);
    std::string line;
    if (std::getline(in, line) && !line.empty()) {
      pty = line;
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  int downloads = 500;
  std::string vtarget = ExecutableDir() + "/../tools/vtarget/quorvel-vtarget";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--downloads") == 0) downloads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--vtarget") == 0) vtarget = argv[i + 1];
  }

  char tmpl[] = "/tmp/qv_soak_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // Two targets, one of each family, on ports 4 and 5.
  std::string picPty, samPty;
  const pid_t picTarget =
      StartTarget(vtarget, "dsPIC33FJ256GP710", dir + "/pic.out", picPty);
  const pid_t samTarget = StartTarget(vtarget, "S3F828B", dir + "/sam.out", samPty);
  if (picPty.empty() || samPty.empty()) {
    std::fprintf(stderr, "soak: the virtual target did not start (%s)\n",
                 vtarget.c_str());
    return 2;
  }
  setenv("QUORVEL_COM4", picPty.c_str(), 1);
  setenv("QUORVEL_COM5", samPty.c_str(), 1);

  const std::string firmware[2] = {QV_SOURCE_DIR "/examples/sample-pic.bin",
                                   QV_SOURCE_DIR "/examples/sample-sam.bin"};
  int failed = 0;
  Usage first{}, warm{};
  const auto t0 = std::chrono::steady_clock::now();
  first = Measure();
  Print("start", 0, first);
  for (int n = 1; n <= downloads; ++n) {
    const int family = (n - 1) % 2;
    SoakFrontEnd front;
    JobEnvironment env;
    env.sink = &front;
    env.prompt = &front;
    env.clock = &SteadyClock::Instance();
    const int portNumber = family == 0 ? 4 : 5;
    const PortAddress port = NumberedPort(portNumber).value();
    env.makeChannel = [&front, port] {
      return MakePortChannel(port, front, &front);
    };
    auto job = std::make_unique<DownloadJob>();
    job->testBootloadersAllowed = true;  // the placeholders, into the virtual target
    job->portNumber = portNumber;
    job->firmwarePath = firmware[family];
    DownloadOutcome outcome = DownloadOutcome::Failed;
    std::thread worker(
        [&] { DownloadWorker(std::move(job), env, &outcome); });
    worker.join();
    if (outcome != DownloadOutcome::Programmed) {
      ++failed;
      std::fprintf(stderr, "download %d (%s) did not program: %s%s\n", n,
                   family == 0 ? "PIC" : "S3F8", front.last.c_str(),
                   front.lastBox.c_str());
    }
    if (n == 1) {
      Print("after the first", n, Measure());
    } else if (n == 2) {
      // Both families have run once: the allocator has its working set.
      warm = Measure();
      Print("after one of each", n, warm);
    } else if (n % 100 == 0 || n == downloads) {
      Print(n == downloads ? "end" : "", n, Measure());
    }
  }
  const Usage end = Measure();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d downloads in %.0f s (%.2f s each), %d did not program\n",
              downloads, seconds, seconds / downloads, failed);
  std::printf("growth after one download of each family: fds %+d, threads %+d, "
              "rss %+ld KiB\n",
              end.fds - warm.fds, end.threads - warm.threads, end.rssKb - warm.rssKb);

  kill(picTarget, SIGTERM);
  kill(samTarget, SIGTERM);
  waitpid(picTarget, nullptr, 0);
  waitpid(samTarget, nullptr, 0);
  std::filesystem::remove_all(dir);
  return failed == 0 && end.fds <= warm.fds && end.threads <= warm.threads ? 0 : 1;
}
