// quorvel-vtarget: the virtual target on a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "options.h"
#include "pty_server.h"
#include "target.h"
#include "output/std_streams.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

void InstallHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll() returns at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  vtarget::Options options;
  std::string error;
  if (!vtarget::ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "quorvel-vtarget: %s; see --help\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(vtarget::UsageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s\n", vtarget::VersionText().c_str());
    return 0;
  }

  std::FILE* trace = nullptr;
  if (!options.tracePath.empty()) {
    trace = std::fopen(options.tracePath.c_str(), "w");
    if (trace == nullptr) {
      std::fprintf(stderr, "quorvel-vtarget: cannot write %s: %s\n",
                   options.tracePath.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // The dump is written at exit, but a path that cannot be written is
  // refused now, as the trace's is, not after a whole session. Opened for
  // appending, so an earlier dump stays until this one replaces it.
  if (!options.dumpPath.empty()) {
    std::FILE* dump = std::fopen(options.dumpPath.c_str(), "ab");
    if (dump == nullptr) {
      std::fprintf(stderr, "quorvel-vtarget: cannot write %s: %s\n",
                   options.dumpPath.c_str(), std::strerror(errno));
      if (trace != nullptr) std::fclose(trace);
      return 1;
    }
    std::fclose(dump);
  }

  InstallHandlers();
  vtarget::Target target(options);
  target.SetTrace(trace);
  vtarget::PtyServer server(target);
  if (!server.Start(error)) {
    std::fprintf(stderr, "quorvel-vtarget: %s\n", error.c_str());
    return 1;
  }
  if (!options.linkPath.empty()) {
    // Replace an old link of ours, never a regular file.
    struct stat st {};
    if (lstat(options.linkPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      unlink(options.linkPath.c_str());
    if (symlink(server.SlavePath().c_str(), options.linkPath.c_str()) != 0) {
      std::fprintf(stderr, "quorvel-vtarget: cannot link %s: %s\n",
                   options.linkPath.c_str(), std::strerror(errno));
      return 1;
    }
  }
  std::fprintf(stderr, "quorvel-vtarget: %s on %s, waiting for a preamble\n",
               options.device.name, server.SlavePath().c_str());
  if (options.detach) {
    // The pseudo-terminal and the link exist now, so whoever started us can
    // use them as soon as we return. The child serves; the parent prints
    // the child's pid (in place of the slave's path: the link names it)
    // and returns. The child leaves the caller's session, so the terminal's
    // signals do not reach it, and lets go of standard output, so that
    // `pid=$(quorvel-vtarget --detach ...)` returns; standard error keeps
    // its notes and the summary.
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
      std::fprintf(stderr, "quorvel-vtarget: cannot detach: %s\n",
                   std::strerror(errno));
      if (!options.linkPath.empty()) unlink(options.linkPath.c_str());
      return 1;
    }
    if (child > 0) {
      std::printf("%ld\n", static_cast<long>(child));
      std::fflush(stdout);
      _exit(0);  // the target, its link and its records are the child's
    }
    setsid();
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      if (null != STDOUT_FILENO) close(null);
    }
  } else {
    std::printf("%s\n", server.SlavePath().c_str());
    std::fflush(stdout);
  }

  server.Run(g_stop, options.exitAfterRestarts);
  server.Stop();

  if (!options.linkPath.empty()) unlink(options.linkPath.c_str());
  std::fputs(target.Summary().c_str(), stderr);
  int status = 0;
  if (!options.dumpPath.empty() && !target.WriteDump(options.dumpPath, error)) {
    std::fprintf(stderr, "quorvel-vtarget: %s\n", error.c_str());
    status = 1;
  }
  target.SetTrace(nullptr);
  if (trace != nullptr) std::fclose(trace);
  return status;
}
