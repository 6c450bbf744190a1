// Linked into every test program: a runtime folder of its own, so that the
// port claims' lock files of tests that run at the same time never meet. A
// pseudo-terminal's number is reused as soon as it is free, and a test that
// holds a claim on a pseudo-terminal it has since closed would otherwise
// refuse another test's new one of the same name. The programs that a test
// starts inherit the folder, so a test's own processes still share claims.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class RuntimeDir {
 public:
  RuntimeDir() : owner_(getpid()) {
    char dir[] = "/tmp/qv_run_XXXXXX";  // made private (0700) by mkdtemp
    if (mkdtemp(dir) == nullptr) return;
    path_ = dir;
    setenv("XDG_RUNTIME_DIR", dir, 1);
  }
  ~RuntimeDir() {
    // Forked children that leave through exit() must not take it away.
    if (path_.empty() || getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  pid_t owner_;
  std::string path_;
};

const RuntimeDir runtimeDir;

}  // namespace
