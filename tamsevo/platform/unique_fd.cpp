/*
 * Moves and closes an owned descriptor, with -1 marking an empty owner, so that each one is closed
 * once.
 */
#include "tamsevo/platform/unique_fd.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>

#include "tamsevo/base/system_error.h"

namespace tamsevo {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Status UniqueFd::reset() {
  if (fd_ < 0) return {};
  // Ownership ends before the close, so a failed close is not tried again on a number the system
  // may have reused.
  int fd = release();
#ifdef _WIN32
  if (::_close(fd) != 0) return Error("close: " + systemErrorText(errno));
#else
  if (::close(fd) != 0) return Error("close: " + systemErrorText(errno));
#endif
  return {};
}

}  // namespace tamsevo
