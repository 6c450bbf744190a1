// Starting a program of the project as a person's shell would, for the
// end-to-end tests and the benchmarks: its standard streams on files, extra
// environment settings, and its exit status afterwards.
//
// The command line program may be another build of it: QUORVEL_TEST_FLASH
// names the command that runs it in place of the Linux build (words
// separated by blanks, e.g. "wine /path/quorvel-flash.exe"), so that the
// same scenarios run against the Windows program. See flash_command.h.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "flash_command.h"

// Starts argv[0] (a path, or a name looked up in PATH) with `argv`, as
// given, standard input read from `in`, standard output and error written
// to `out` and `err`, and each "NAME=value" of `env` added to its
// environment. `adjust`, when given, runs in the new process just before
// the program starts (to close or replace a stream).
inline pid_t SpawnProcessAsIs(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env,
                              const std::string& in, const std::string& out,
                              const std::string& err,
                              const std::function<void()>& adjust = nullptr) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int i = open(in.c_str(), O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (i < 0 || o < 0 || e < 0) _exit(126);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (adjust) adjust();
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// SpawnProcessAsIs, with quorvel-flash run as the tests are told to
// (flash_command.h): its output's line ends are normalised in WaitExit.
inline pid_t SpawnProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env,
                          const std::string& in, const std::string& out,
                          const std::string& err,
                          const std::function<void()>& adjust = nullptr) {
  const FlashCommand command(argv, env);
  const pid_t pid =
      SpawnProcessAsIs(command.argv, command.env, in, out, err, adjust);
  if (command.launched) NormaliseLineEndsAtExit(pid, {out, err});
  return pid;
}

// Waits for the process; its exit status, or 128 + the signal that ended it.
inline int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  NormaliseLineEnds(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
