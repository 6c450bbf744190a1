// Which build of quorvel-flash the end-to-end tests run. By default the
// Linux build of this tree (QV_FLASH_EXE). When QUORVEL_TEST_FLASH is set,
// its words (separated by blanks) are the command that runs the program in
// its place: "wine /path/quorvel-flash.exe" runs the same scenarios against
// the Windows build. The launched program then differs from the Linux one
// in two ways only, which the tests' helpers take care of:
// - it reaches a Linux device through wine's path for it: the pseudo-
//   terminal /dev/pts/3 is the port \\?\unix\dev\pts\3 (and it runs in
//   a UTF-8 locale, in which wine reads its arguments);
// - its lines end in CR LF where the Linux build writes LF: what it wrote to
//   the files that stand for its standard output and error is read back with
//   CR LF as LF (a lone CR, or a CR before CR LF, stays), so that the same
//   expected bytes hold for both.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"

// The words of QUORVEL_TEST_FLASH; empty when the Linux build runs.
inline std::vector<std::string> FlashLauncher() {
  std::vector<std::string> words;
  const char* value = std::getenv("QUORVEL_TEST_FLASH");
  if (value == nullptr) return words;
  std::istringstream in(value);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// True when the tests run another build than the Linux one (the Windows
// program under wine).
inline bool FlashIsLaunched() { return !FlashLauncher().empty(); }

// A Linux device path as the launched program names it (wine's
// \\?\unix\dev\pts\3 for /dev/pts/3); any other text as it is.
inline std::string PortForFlash(const std::string& path) {
  if (!FlashIsLaunched() || path.rfind("/dev/", 0) != 0) return path;
  std::string mapped = "\\\\?\\unix";
  for (char c : path) mapped += c == '/' ? '\\' : c;
  return mapped;
}

// `text` with every CR LF read as LF.
inline std::string WithLfEnds(std::string text) {
  for (size_t at = text.find("\r\n"); at != std::string::npos;
       at = text.find("\r\n", at))
    text.erase(at, 1);
  return text;
}

// wine reads a program's arguments and environment in the charset of the
// Linux locale: the tests' texts are UTF-8, whatever the caller's locale.
inline const char* const kUtf8Locale = "LC_ALL=C.UTF-8";

// The files whose line ends are normalised once the process has ended.
inline std::map<pid_t, std::vector<std::string>>& FilesToNormalise() {
  static std::map<pid_t, std::vector<std::string>> files;
  return files;
}
inline std::mutex& FilesToNormaliseLock() {
  static std::mutex lock;
  return lock;
}

// Notes that `files` (the launched program's standard output and error)
// are normalised when `pid` has ended (devices are left alone).
inline void NormaliseLineEndsAtExit(pid_t pid,
                                    const std::vector<std::string>& files) {
  std::vector<std::string> regular;
  for (const auto& f : files)
    if (f.rfind("/dev/", 0) != 0) regular.push_back(f);
  const std::lock_guard<std::mutex> hold(FilesToNormaliseLock());
  FilesToNormalise()[pid] = regular;
}

// Normalises the line ends of what the ended process `pid` wrote, when it
// was a launched program.
inline void NormaliseLineEnds(pid_t pid) {
  std::vector<std::string> files;
  {
    const std::lock_guard<std::mutex> hold(FilesToNormaliseLock());
    const auto found = FilesToNormalise().find(pid);
    if (found == FilesToNormalise().end()) return;
    files = found->second;
    FilesToNormalise().erase(found);
  }
  for (const auto& f : files) {
    const std::string text = ReadFile(f);
    const std::string lf = WithLfEnds(text);
    if (lf != text) std::ofstream(f, std::ios::binary | std::ios::trunc) << lf;
  }
}

// A command line and its extra environment as they run: unchanged for any
// program but quorvel-flash, or when the Linux build runs; else started by
// the launcher, with Linux device paths in its arguments and in its
// QUORVEL_COM<n> settings named as the launched program reaches them.
struct FlashCommand {
  FlashCommand(const std::vector<std::string>& args,
               const std::vector<std::string>& environment)
      : argv(args), env(environment) {
#ifdef QV_FLASH_EXE
    const std::vector<std::string> launcher = FlashLauncher();
    if (launcher.empty() || argv.empty() || argv[0] != QV_FLASH_EXE) return;
    launched = true;
    argv.erase(argv.begin());
    for (std::string& a : argv) a = PortForFlash(a);
    argv.insert(argv.begin(), launcher.begin(), launcher.end());
    for (std::string& kv : env) {
      const size_t eq = kv.find('=');
      if (kv.rfind("QUORVEL_COM", 0) == 0 && eq != std::string::npos)
        kv = kv.substr(0, eq + 1) + PortForFlash(kv.substr(eq + 1));
    }
    env.push_back(kUtf8Locale);
#endif
  }
  std::vector<std::string> argv;
  std::vector<std::string> env;
  bool launched = false;
};

// Whether a command line names a port by what only Linux's port numbering
// makes of it: COM5 is /dev/ttyUSB0 there and no COM<n> is beyond COM15,
// where Windows names every COM<n> \\.\COM<n> (COM1 to COM4 plainly).
inline bool NamesLinuxPortNumbering(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a.find("COM99") != std::string::npos || a == "/dev/ttyUSB0") return true;
  return false;
}

// Skips the test, naming why, when the launched program runs: for the
// scenarios that only the Linux build has (its signals, its terminal).
#define SKIP_WHEN_FLASH_LAUNCHED(why)                                 \
  do {                                                                \
    if (FlashIsLaunched()) GTEST_SKIP() << "Linux build only: " << why; \
  } while (false)
