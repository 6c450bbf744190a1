#include "output/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool OpenStandardStreams() {
  bool ok = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: this one, as every lower one
    // is open by now.
    int opened;
    // Output too is opened for reading only: a write there still fails
    // (EBADF) as it would on the closed descriptor, so what could not reach
    // a reader (a --json result) is known to be lost rather than taken in
    // silently by the null device.
    do {
      opened = open("/dev/null", O_RDONLY);
    } while (opened < 0 && errno == EINTR);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      ok = false;
    }
  }
  return ok;
}
