// quorvel-flash convert IN OUT: turns HEX text into a "*.bin" firmware file
// and back. The key stream is XORed in, so the same operation undoes itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "download/firmware_file.h"

namespace {

struct Args {
  std::string in, out;
};

// Reads the whole of `path` (at most kImageBufferSize bytes) into `data`.
// An error message is printed and false returned otherwise.
bool ReadInput(const char* path, std::vector<uint8_t>& data) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "quorvel-flash: cannot open %s: %s\n", path,
                 std::strerror(errno));
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "quorvel-flash: %s is not a regular file\n", path);
    ::close(fd);
    return false;
  }
  // One byte more than the buffer is asked for, so a file that grew after
  // fstat is still caught as too large.
  data.resize(kImageBufferSize + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::read(fd, data.data() + got, data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      std::fprintf(stderr, "quorvel-flash: cannot read %s: %s\n", path,
                   std::strerror(errno));
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got > kImageBufferSize) {
    std::fprintf(stderr,
                 "quorvel-flash: %s is larger than %zu bytes, the largest "
                 "firmware file the job takes\n",
                 path, kImageBufferSize);
    return false;
  }
  if (got == 0) {
    std::fprintf(stderr, "quorvel-flash: %s is empty\n", path);
    return false;
  }
  data.resize(got);
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes `data` to `path` as a whole or not at all: a temporary file in the
// same directory is filled, synced and renamed over `path`. IN and OUT may
// be the same file.
bool WriteOutput(const std::string& path, const std::vector<uint8_t>& data) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    std::fprintf(stderr, "quorvel-flash: cannot create a file beside %s: %s\n",
                 path.c_str(), std::strerror(errno));
    return false;
  }
  // mkstemp makes the file private; give it the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  bool ok = WriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  const int writeErrno = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "quorvel-flash: cannot write %s: %s\n", tmp.c_str(),
                 std::strerror(writeErrno));
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "quorvel-flash: cannot replace %s: %s\n", path.c_str(),
                 std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

int RunConvert(const Args& args) {
  std::vector<uint8_t> data;
  if (!ReadInput(args.in.c_str(), data)) return 1;
  ScrambleBytes(data.data(), data.data(), data.size());
  if (!WriteOutput(args.out, data)) return 1;
  std::printf("%s -> %s: %zu bytes converted\n", args.in.c_str(),
              args.out.c_str(), data.size());
  return 0;
}

}  // namespace

Subcommand AddConvertCommand(CLI::App& app) {
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "convert", "scramble / descramble a firmware file");
  cmd->add_option("IN", args->in, "the file to read")
      ->required()
      ->check(NotEmpty());
  cmd->add_option("OUT", args->out,
                  "the file to write, whole or not at all (may be IN)")
      ->required()
      ->check(NotEmpty());
  return {cmd, [args] { return RunConvert(*args); }};
}
