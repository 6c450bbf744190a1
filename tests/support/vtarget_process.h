// The virtual target program (quorvel-vtarget) on a pseudo-terminal, for the
// end-to-end tests: started with its options, its slave path read from its
// first line of output, and ended (or awaited) by the test.
#pragma once

#ifdef QV_VTARGET_EXE

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

class VtargetProcess {
 public:
  VtargetProcess() = default;
  ~VtargetProcess() { Stop(); }
  VtargetProcess(const VtargetProcess&) = delete;
  VtargetProcess& operator=(const VtargetProcess&) = delete;

  // Starts the program with `args`; returns the slave's path, or "" when the
  // program did not print it within 10 s. Its standard output goes to
  // dir/vt.out (the slave's path), its standard error to dir/vt.err (notes
  // and the summary on exit).
  std::string Start(const std::string& dir,
                    const std::vector<std::string>& args) {
    dir_ = dir;
    const std::string out = dir_ + "/vt.out";
    const std::string err = dir_ + "/vt.err";
    std::remove(out.c_str());  // a previous target's path is not this one's
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), QV_VTARGET_EXE);
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) _exit(126);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      const std::string text = ReadFile(out);
      const size_t end = text.find('\n');
      if (end != std::string::npos) return text.substr(0, end);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  // Waits for the program to end by itself, at most `seconds` (then it is
  // told to end); returns its exit status (128 + signal when killed), or -1
  // when none is running.
  int Wait(int seconds = 10) {
    if (pid_ <= 0) return -1;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < seconds * 20 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status, 0);
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Tells the program to end (it writes its summary and dump) and waits.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return Wait();
  }

  // What the program wrote to its standard error (the summary on exit).
  std::string Summary() const { return ReadFile(dir_ + "/vt.err"); }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

#endif  // QV_VTARGET_EXE
