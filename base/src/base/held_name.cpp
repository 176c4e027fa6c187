/*
 * Keeps a path together with the device and inode it named when taken, so the entry can later be
 * removed only while that name still leads to the same entry. hold() fills the fields and sets
 * is_held_ last, and clear() drops the flag first. Between those steps, signal fences keep a
 * handler that interrupts the program from ever seeing the flag set over half-written fields.
 * still_means() re-checks the name with lstat, and remove() acts only when it matches.
 * name_still_means() makes the same check for a file held open below an open folder.
 */
#include "base/held_name.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace base {

HeldName::HeldName(HeldName&& other) noexcept { *this = std::move(other); }

HeldName& HeldName::operator=(HeldName&& other) noexcept {
  // Without this guard, clear() would drop the entry this object holds and then find nothing to
  // take.
  if (this == &other) return *this;
  clear();
  if (other.is_held()) {
    std::memcpy(path_, other.path_, sizeof path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    is_folder_ = other.is_folder_;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    is_held_ = 1;
    // The source ends up holding nothing, so only one object can remove the entry.
    other.clear();
  }
  return *this;
}

bool HeldName::hold(std::string_view path, const struct stat& st) noexcept {
  // Clearing first means a failed hold leaves nothing held.
  clear();
  // The path needs room for its terminator, so a path of PATH_MAX characters is refused.
  if (path.empty() || path.size() >= sizeof path_) return false;
  std::memcpy(path_, path.data(), path.size());
  path_[path.size()] = '\0';
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  is_folder_ = S_ISDIR(st.st_mode);
  // A handler that sees the flag sees the fields.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  is_held_ = 1;
  return true;
}

bool HeldName::hold(std::string_view path) noexcept {
  clear();
  // A string_view need not end in a terminator, so lstat is given a copy that does.
  char name[PATH_MAX];
  if (path.empty() || path.size() >= sizeof name) return false;
  std::memcpy(name, path.data(), path.size());
  name[path.size()] = '\0';
  struct stat st {};
  return ::lstat(name, &st) == 0 && hold(path, st);
}

void HeldName::clear() noexcept {
  is_held_ = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool HeldName::is(const struct stat& st) const noexcept {
  return is_held() && st.st_dev == dev_ && st.st_ino == ino_;
}

bool HeldName::still_means() const noexcept {
  if (!is_held()) return false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  struct stat st {};
  return ::lstat(path_, &st) == 0 && is(st);
}

void HeldName::remove() noexcept {
  // rmdir fails on a folder that is not empty; that result is ignored and the object is cleared
  // anyway.
  if (still_means()) (void)(is_folder_ ? ::rmdir(path_) : ::unlink(path_));
  clear();
}

bool name_still_means(int dirfd, const char* name, int fd) noexcept {
  struct stat held {}, named {};
  // st_nlink of 0 means the open file was unlinked, so no name can mean it.
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace base
