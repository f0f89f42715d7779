// The one owner of an open file's descriptor.
#pragma once

#include "tamsevo/base/result.h"

namespace tamsevo {

// Owns one descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)reset(); }

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  // Gives up ownership and returns the descriptor.
  int release();
  // Closes the descriptor now; gives the error of close(2), if any.
  Status reset();

 private:
  int fd_ = -1;
};

}  // namespace tamsevo
