#include "base/rename_no_replace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/held_name.hpp"

namespace base {

namespace {
std::error_code from_errno(int code) { return {code, std::generic_category()}; }
}  // namespace

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != ENOSYS && err != EINVAL) return from_errno(err);
  return detail::rename_no_replace_without_flag(from, to);
}

namespace detail {

std::error_code rename_no_replace_without_flag(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return from_errno(errno);
  if (!S_ISDIR(st.st_mode)) {
    // link() never replaces: the name is taken or it fails with EEXIST.
    if (::link(from.c_str(), to.c_str()) != 0) return from_errno(errno);
    if (::unlink(from.c_str()) != 0) return from_errno(errno);
    return {};
  }
  // A folder: an empty folder of our own takes the name first (mkdir fails
  // where anything stands), and the rename replaces only that.
  if (::mkdir(to.c_str(), 0700) != 0) return from_errno(errno);
  HeldName placeholder;
  (void)placeholder.hold(to.native());
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  const int err = errno;
  placeholder.remove();  // only while it is still ours, and empty
  return from_errno(err);
}

}  // namespace detail

}  // namespace base
