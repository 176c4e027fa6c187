#include "platform/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.hpp"

namespace platform::file_copy {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBytes = std::size_t{1} << 20;

std::unexpected<CopyFailure> fail(const fs::path& from, const fs::path& to, int cause) {
  return std::unexpected(CopyFailure{from, to, std::error_code(cause, std::generic_category())});
}

}  // namespace

std::expected<void, CopyFailure> copy_regular_file(const fs::path& from, const fs::path& to) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(from, to, errno);
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return fail(from, to, errno);
  base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return fail(from, to, errno);
  std::vector<char> buffer(kCopyBytes);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(from, to, errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(from, to, errno);
      done += w;
    }
  }
  if (out.close() != 0) return fail(from, to, errno);
  return {};
}

std::expected<void, CopyFailure> copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directory(to, from, ec);
  if (ec) return std::unexpected(CopyFailure{from, to, ec});
  const auto options = fs::directory_options::follow_directory_symlink;
  fs::recursive_directory_iterator it(from, options, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path destination = to / it->path().lexically_relative(from);
    const fs::file_status status = it->status(ec);
    if (ec) return std::unexpected(CopyFailure{it->path(), destination, ec});
    if (fs::is_directory(status)) {
      fs::create_directory(destination, it->path(), ec);
      if (ec) return std::unexpected(CopyFailure{it->path(), destination, ec});
    } else if (fs::is_regular_file(status)) {
      if (auto copied = copy_regular_file(it->path(), destination); !copied) return copied;
    } else {
      return fail(it->path(), destination, ENOTSUP);
    }
  }
  if (ec) return std::unexpected(CopyFailure{from, to, ec});
  return {};
}

}  // namespace platform::file_copy
