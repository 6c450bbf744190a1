// The files of the commands, on POSIX systems (file_checks.h).
#include "cli/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "download/firmware_file.h"

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool aExists = stat(a.c_str(), &sa) == 0;
  const bool bExists = stat(b.c_str(), &sb) == 0;
  if (aExists != bExists) return false;
  if (aExists) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
           !S_ISCHR(sa.st_mode);
  }
  std::error_code ea, eb;
  const auto pa = std::filesystem::weakly_canonical(
      std::filesystem::absolute(a, ea), ea);
  const auto pb = std::filesystem::weakly_canonical(
      std::filesystem::absolute(b, eb), eb);
  return !ea && !eb && pa == pb;
}

namespace {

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

}  // namespace

bool WriteStandardOutput(const std::vector<uint8_t>& data) {
  return WriteAll(STDOUT_FILENO, data.data(), data.size());
}

// Reads the whole of `path` (at most kImageBufferSize bytes) into `data`.
// An error message is printed and false returned otherwise.
bool ReadInput(const char* path, std::vector<uint8_t>& data) {
  // Without blocking: a FIFO named as IN is refused below, not waited on.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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
  return TakeReadInput(path, got, data);
}

static std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows the links of `out` as the system would to open it (a link that
// names a missing file names the file to make). Exit status 0 with `target`
// set; 2 with the line printed when OUT is something that must not be
// replaced, 1 when it cannot be examined.
int ResolveOutput(const std::string& out, OutputTarget& target) {
  std::string path = out;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        target.path = path;
        target.exists = false;
        return 0;
      }
      std::fprintf(stderr, "quorvel-flash: cannot examine %s: %s\n",
                   path.c_str(), std::strerror(errno));
      return 1;
    }
    if (S_ISLNK(st.st_mode)) {
      // As many links as the system follows (its limit is 40).
      if (links == 40) {
        std::fprintf(stderr, "quorvel-flash: %s: %s\n", out.c_str(),
                     std::strerror(ELOOP));
        return 1;
      }
      std::vector<char> buf(
          static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
        std::fprintf(stderr, "quorvel-flash: cannot read the link %s\n",
                     path.c_str());
        return 1;
      }
      const std::string to(buf.data(), static_cast<size_t>(n));
      path = to[0] == '/' ? to : FolderOf(path) + "/" + to;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      // Replacing it would turn a device, a FIFO or a folder into a plain
      // file (renaming over /dev/full, say): refused like a usage error.
      std::fprintf(stderr,
                   "quorvel-flash: %s is not a regular file (a device, a "
                   "FIFO, a folder or a socket): it is not replaced; name a "
                   "file, or - for standard output\n",
                   out.c_str());
      return 2;
    }
    target.path = path;
    target.exists = true;
    target.mode = static_cast<unsigned>(st.st_mode & 07777);
    return 0;
  }
}

// Writes `data` to `target` as a whole or not at all: a temporary file in
// the same directory is filled, synced and renamed over the target. IN and
// OUT may be the same file. A file that is replaced keeps its permissions.
bool WriteOutput(const OutputTarget& target, const std::vector<uint8_t>& data) {
  const std::string& path = target.path;
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    std::fprintf(stderr, "quorvel-flash: cannot create a file beside %s: %s\n",
                 path.c_str(), std::strerror(errno));
    return false;
  }
  // mkstemp makes the file private; give it the usual permissions, or
  // those of the file it replaces.
  mode_t mode;
  if (target.exists) {
    mode = static_cast<mode_t>(target.mode);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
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


std::string FileRefusalReason(const char* path, size_t limit) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    if (errno == ENOENT) return "the file does not exist";
    return std::string("the file cannot be examined (") +
           std::strerror(errno) + ")";
  }
  if (S_ISDIR(st.st_mode)) return "it is a directory, not a file";
  // A device (/dev/zero, /dev/urandom), a FIFO or a socket has no length
  // to go by: the download refuses it before reading anything.
  if (!S_ISREG(st.st_mode)) {
    return "it is not a regular file (a device, a FIFO or a socket)";
  }
  if (::access(path, R_OK) != 0) {
    return std::string("the file cannot be opened for reading (") +
           std::strerror(errno) + ")";
  }
  if (st.st_size == 0) return "the file is empty";
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    return "the file has " + std::to_string(st.st_size) +
           " bytes, more than the " + std::to_string(limit) +
           " bytes (1 MiB) a download takes";
  }
  return "the file could not be read";
}

