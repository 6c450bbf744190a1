// The firmware file on a POSIX system: open(2), fstat(2), read and pread.
#include "download/read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

struct ReadOnlyFile::Handle {
  int fd = -1;
};

ReadOnlyFile::ReadOnlyFile() = default;

ReadOnlyFile::~ReadOnlyFile() { Close(); }

bool ReadOnlyFile::Open(const std::string& path, std::string& reason) {
  Close();
  int fd;
  do {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer, O_CLOEXEC keeps the
    // descriptor out of child processes, and an EINTR retries the open.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Only a regular file is kept. A directory reports EISDIR's text and any other kind reports an
  // empty reason; the descriptor is closed in both cases.
  if (!S_ISREG(st.st_mode)) {
    reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "";
    ::close(fd);
    return false;
  }
  handle_ = std::make_unique<Handle>();
  handle_->fd = fd;
  return true;
}

void ReadOnlyFile::Close() {
  if (handle_) ::close(handle_->fd);
  handle_.reset();
}

bool ReadOnlyFile::IsOpen() const { return handle_ != nullptr; }

bool ReadOnlyFile::Stamp(FileStamp& stamp) const {
  struct stat st {};
  if (!handle_ || ::fstat(handle_->fd, &st) != 0) return false;
  // A negative st_size is taken as length 0.
  stamp.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  stamp.modifiedSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp.modifiedNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return true;
}

size_t ReadOnlyFile::Read(uint8_t* out, size_t n) {
  if (!handle_) return 0;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(handle_->fd, out + got, n - got);
    // An EINTR retries. An error or end of file (r == 0) stops with what has arrived so far, so a
    // short count means the end was met or a later read failed.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

size_t ReadOnlyFile::ReadAt(uint8_t* out, size_t n, uint64_t offset) {
  if (!handle_) return 0;
  size_t got = 0;
  while (got < n) {
    // Each retry reads at offset + got, so a short read resumes where it stopped without moving
    // the file position.
    const ssize_t r = ::pread(handle_->fd, out + got, n - got,
                              static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}
