/*
 * Copies single files and folder trees, and writes byte buffers, each to a destination that must
 * not exist yet. copy_folder walks the source recursively, making each folder and handing regular
 * files to copy_regular_file, which streams them through a 1 MiB buffer with write_all. write_file
 * reuses write_all for a buffer held in memory. Failures come back as a CopyFailure with source,
 * destination and error code; the trailing true marks those on the destination side. Anything
 * other than a folder or regular file stops the copy with ENOTSUP.
 */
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

// Every file written here is a new one in a folder its caller made: whatever
// already stands at the name (a file, a link planted there) is left as it is
// and the write fails with EEXIST.
constexpr int kFreshFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<CopyFailure> fail_at_destination(const fs::path& from, const fs::path& to, int cause) {
  return std::unexpected(CopyFailure{from, to, std::error_code(cause, std::generic_category()), true});
}

// Writes all of bytes to fd; 0, or the errno of the write that failed.
int write_all(int fd, const char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, bytes + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    // write may take fewer bytes than asked; done advances by what it took and the loop resumes
    // from there.
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace

std::expected<void, CopyFailure> copy_regular_file(const fs::path& from, const fs::path& to) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(from, to, errno);
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return fail(from, to, errno);
  // The new file takes the source's permission bits, setuid, setgid and sticky included, narrowed
  // by the umask; the file type bits are masked off.
  base::UniqueFd out(::open(to.c_str(), kFreshFile, st.st_mode & 07777));
  if (out.get() < 0) return fail_at_destination(from, to, errno);
  std::vector<char> buffer(kCopyBytes);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(from, to, errno);
    if (n == 0) break;
    if (const int cause = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)))
      return fail_at_destination(from, to, cause);
  }
  // close can report a deferred write error (NFS, a full disk).
  if (out.close() != 0) return fail_at_destination(from, to, errno);
  return {};
}

std::expected<void, CopyFailure> copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Copies the attributes of from onto the new folder; a folder already standing at to sets no
  // error.
  fs::create_directory(to, from, ec);
  if (ec) return std::unexpected(CopyFailure{from, to, ec, true});
  const auto options = fs::directory_options::follow_directory_symlink;
  fs::recursive_directory_iterator it(from, options, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // from/a/b.txt maps to to/a/b.txt.
    const fs::path destination = to / it->path().lexically_relative(from);
    const fs::file_status status = it->status(ec);
    if (ec) return std::unexpected(CopyFailure{it->path(), destination, ec});
    if (fs::is_directory(status)) {
      fs::create_directory(destination, it->path(), ec);
      if (ec) return std::unexpected(CopyFailure{it->path(), destination, ec, true});
    } else if (fs::is_regular_file(status)) {
      if (auto copied = copy_regular_file(it->path(), destination); !copied) return copied;
    } else {
      return fail(it->path(), destination, ENOTSUP);
    }
  }
  // A failure to open or advance the iterator ends the loop with ec set and is reported against
  // the whole tree.
  if (ec) return std::unexpected(CopyFailure{from, to, ec});
  return {};
}

std::error_code write_file(const fs::path& to, std::span<const std::byte> bytes) {
  base::UniqueFd out(::open(to.c_str(), kFreshFile, 0666));
  // cause holds the errno of open or of the failed write, and 0 when both succeeded.
  int cause = out.get() < 0 ? errno : write_all(out.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (cause == 0 && out.close() != 0) cause = errno;
  return cause == 0 ? std::error_code() : std::error_code(cause, std::generic_category());
}

}  // namespace platform::file_copy
