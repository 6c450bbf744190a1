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
    do {
      opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    } while (opened < 0 && errno == EINTR);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      ok = false;
    }
  }
  return ok;
}
