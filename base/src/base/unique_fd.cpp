/*
 * Closes the owned descriptor on destruction or move-assignment, skipping negatives; close() gives
 * it up even when closing fails.
 */
#include "base/unique_fd.hpp"

#include <unistd.h>

namespace base {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::close() noexcept {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

}  // namespace base
