#pragma once
// An open file descriptor that closes with its owner, on every return path.

namespace base {

class UniqueFd {
 public:
  // `fd` may be negative (a failed open): nothing is closed then.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  int get() const noexcept { return fd_; }
  // Closes now and returns close()'s result: some file systems report a
  // deferred write error only here. The descriptor is given up either way.
  int close() noexcept;
  // Gives the descriptor up to the caller without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace base
