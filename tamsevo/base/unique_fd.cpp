#include "tamsevo/base/unique_fd.h"

#include <unistd.h>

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
  int fd = release();
  if (::close(fd) != 0) return Error("close: " + systemErrorText(errno));
  return {};
}

}  // namespace tamsevo
