/*
 * Copies files and folder trees with POSIX calls so that a failure carries its errno inside a
 * std::filesystem::filesystem_error. copyFile streams one file through a 1 MiB buffer. copyFolder
 * walks the source tree, creating each directory and calling copyFile for each regular file.
 */
#include "velmur_tts/folder_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace velmur_tts {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBytes = std::size_t{1} << 20;

[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, int cause) {
  // The generic category gives the system's text for the errno, such as ENOSPC.
  throw fs::filesystem_error(what, from, to, std::error_code(cause, std::generic_category()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closing reports a late write error (some file systems defer them).
  int close() {
    const int rc = ::close(fd_);
    // Setting -1 stops the destructor from closing the descriptor again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

void copyFile(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("cannot copy", from, to, errno);
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) fail("cannot copy", from, to, errno);
  // The mode applies only when the file is created, and the umask can still narrow it.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) fail("cannot copy", from, to, errno);
  std::vector<char> buffer(kCopyBytes);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot copy", from, to, errno);
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the loop goes on until all n are written.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail("cannot copy", from, to, errno);
      done += w;
    }
  }
  if (out.close() != 0) fail("cannot copy", from, to, errno);
}

void copyFolder(const fs::path& from, const fs::path& to) {
  fs::create_directory(to, from);
  const auto options = fs::directory_options::follow_directory_symlink;
  for (auto it = fs::recursive_directory_iterator(from, options); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path destination = to / fs::relative(it->path(), from);
    // status() follows symbolic links, so a link to a file is copied as a regular file; sockets,
    // pipes and devices fail with ENOTSUP.
    const fs::file_status status = it->status();
    if (fs::is_directory(status)) {
      fs::create_directory(destination, it->path());
    } else if (fs::is_regular_file(status)) {
      copyFile(it->path(), destination);
    } else {
      fail("cannot copy", it->path(), destination, ENOTSUP);
    }
  }
}

}  // namespace velmur_tts
