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

  int get() const noexcept { return fd_; }
  // Closes now and returns close()'s result: some file systems report a
  // deferred write error only here. The descriptor is given up either way.
  int close() noexcept;

 private:
  int fd_;
};

}  // namespace base
