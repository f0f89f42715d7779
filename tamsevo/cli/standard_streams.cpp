#include "tamsevo/cli/standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tamsevo {

void guardStandardStreams() {
  signal(SIGPIPE, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open by now, so this open takes the closed one. It stays open
    // for the life of the process, like the stream it stands in for.
    (void)open("/dev/null", O_RDWR);
  }
}

}  // namespace tamsevo
