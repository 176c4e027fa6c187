#include "base/rename_no_replace.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace base {

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != ENOSYS && err != EINVAL) return {err, std::generic_category()};
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

}  // namespace base
