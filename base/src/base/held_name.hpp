#pragma once
// A path and the entry it named when it was taken, so that the entry goes only
// while the name still means it (the same device and inode, the name not
// followed through a link), never a file or folder that took the name
// meanwhile. An inode cannot be reused while its file is held open, so for a
// file the caller holds open the check is exact.
//
// Everything here is async-signal-safe (a fixed buffer, lstat, unlink and
// rmdir, no allocation), so a signal handler may remove what the program it
// interrupts holds:
//
//   base::HeldName g_temp;                     // a global: constant-initialised
//   g_temp.hold(temp_path);                    // in the program, after creating it
//   extern "C" void on_signal(int) { g_temp.remove(); ... }
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <string_view>

namespace base {

class HeldName {
 public:
  constexpr HeldName() noexcept = default;
  // Moving hands the name over: the moved-from one holds nothing.
  HeldName(HeldName&& other) noexcept;
  HeldName& operator=(HeldName&& other) noexcept;
  HeldName(const HeldName&) = delete;
  HeldName& operator=(const HeldName&) = delete;
  ~HeldName() = default;

  // Holds `path` as the entry `st` describes (as lstat or fstat gave it).
  // False, holding nothing, for a path longer than the system takes.
  bool hold(std::string_view path, const struct stat& st) noexcept;
  // Holds `path` as the entry it names now, not following a link. False,
  // holding nothing, where it names nothing.
  bool hold(std::string_view path) noexcept;
  void clear() noexcept;

  bool is_held() const noexcept { return is_held_ != 0; }
  // True when `st` describes the entry held.
  bool is(const struct stat& st) const noexcept;
  // True while the name means the entry held.
  bool still_means() const noexcept;
  // Removes the entry (a folder only once it is empty) while the name still
  // means it, then holds nothing.
  void remove() noexcept;

 private:
  char path_[PATH_MAX] = {};
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool is_folder_ = false;
  // Read by a signal handler: set last, after the fields it guards.
  volatile std::sig_atomic_t is_held_ = 0;
};

// The same check where the entry is held open and reached below an open
// folder: true while `name` in `dirfd` (not followed if a link) is the file
// open as `fd`, and that file still has a name (no one unlinked it).
[[nodiscard]] bool name_still_means(int dirfd, const char* name, int fd) noexcept;

}  // namespace base
