#include "base/abandoned.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.hpp"

namespace base {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStampDigits = 16;
constexpr std::size_t kPidDigitsMax = 10;  // 2^31 - 1
// Fresh names tried before giving up: each clash means a sweep took the last one
// in the moment between create and lock, or a 64-bit stamp repeated.
constexpr int kAttempts = 100;

uint64_t random_stamp() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  // No entropy yet (early boot): unique within the process is enough, O_EXCL does the rest.
  static std::atomic<uint64_t> counter{0};
  const auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return ticks ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
}

enum class Lock { Held, Busy, Unsupported, Failed };

// An open-file-description lock: it belongs to this open of the file, so it
// conflicts with every other open, in this process or any other, and goes
// only when the last descriptor of this open closes (or its process dies).
Lock lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return Lock::Held;
  switch (errno) {
    case EAGAIN:
    case EACCES: return Lock::Busy;
    case ENOLCK:
    case EOPNOTSUPP:
    case EINVAL:
    case ENOSYS: return Lock::Unsupported;
    default: return Lock::Failed;
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True while `name` in `dirfd` is the file open as `fd`: a sweep that got there
// first has unlinked it (or the name now means something else).
bool name_still_means(int dirfd, const char* name, int fd) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 &&
         ::fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named);
}

// Opens `name` in `dirfd` without following a link, without blocking on a
// FIFO, and only if it is still the entry `st` described.
UniqueFd open_entry(int dirfd, const char* name, int flags, const struct stat& st) {
  UniqueFd fd(::openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !same_file(opened, st)) return UniqueFd(-1);
  return fd;
}

// Removes everything inside the open folder `dir`, never leaving its file
// system or following a link (a link is removed as the link it is).
void remove_contents(int dir, dev_t dev) {
  UniqueFd listing(::dup(dir));
  if (listing.get() < 0) return;
  DIR* d = ::fdopendir(listing.get());
  if (!d) return;
  listing.release();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != dev) continue;  // something mounted here: not ours to empty
      const UniqueFd sub = open_entry(dir, name.c_str(), O_RDONLY | O_DIRECTORY, st);
      if (sub.get() < 0) continue;
      remove_contents(sub.get(), dev);
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
}

// The whole of a small /proc file (its size reads as 0, so read to the end).
std::string read_proc_file(const char* path) {
  std::string text;
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

bool has_option(std::string_view options, std::string_view option) {
  for (std::size_t start = 0; start <= options.size();) {
    const std::size_t comma = std::min(options.find(',', start), options.size());
    if (options.substr(start, comma - start) == option) return true;
    start = comma + 1;
  }
  return false;
}

// The names in `folder` of `form`, with the folder open to reach them.
struct Candidates {
  UniqueFd dir{-1};
  std::vector<std::string> names;
};

Candidates candidates(const fs::path& folder, const NameForm& form) {
  Candidates c;
  c.dir = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (c.dir.get() < 0 || ::fstat(c.dir.get(), &st) != 0) return c;
  // A lock that only this machine sees cannot tell a live writer elsewhere.
  if (locks_are_local_only(read_proc_file("/proc/self/mountinfo"), major(st.st_dev), minor(st.st_dev))) return c;
  UniqueFd listing(::dup(c.dir.get()));
  DIR* d = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
  if (!d) return c;
  listing.release();
  while (const dirent* e = ::readdir(d))
    if (form.matches(e->d_name)) c.names.emplace_back(e->d_name);
  ::closedir(d);
  return c;
}

// The entry as it is now: the user's own, of the given type, not a link.
bool is_own(int dirfd, const char* name, mode_t type, struct stat& st) {
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == type &&
         st.st_uid == ::geteuid();
}

}  // namespace

// ---- NameForm

std::string NameForm::make() const {
  return fmt::format("{}{}-{:0{}x}{}", prefix, ::getpid(), random_stamp(), kStampDigits, suffix);
}

bool NameForm::matches(std::string_view name) const noexcept {
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view pid = name.substr(0, dash);
  const std::string_view stamp = name.substr(dash + 1);
  return !pid.empty() && pid.size() <= kPidDigitsMax && pid.front() != '0' &&
         pid.find_first_not_of("0123456789") == std::string_view::npos && stamp.size() == kStampDigits &&
         stamp.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// ---- ClaimedFile

std::expected<ClaimedFile, std::error_code> ClaimedFile::create(const fs::path& dir, const NameForm& form,
                                                                int open_flags, mode_t mode) {
  const int access = open_flags & O_ACCMODE;
  // A write lock needs a descriptor open for writing.
  const int flags = (access == O_RDONLY ? O_RDWR : access) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::error_code last(EEXIST, std::generic_category());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path path = dir / form.make();
    UniqueFd fd(::open(path.c_str(), flags, mode));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    switch (lock(fd.get(), F_WRLCK)) {
      case Lock::Held:
        if (name_still_means(AT_FDCWD, path.c_str(), fd.get())) return ClaimedFile(std::move(path), fd.release(), true);
        continue;  // a sweep removed it before the lock was ours
      case Lock::Busy:
        continue;  // a sweep holds it and will remove it
      case Lock::Unsupported:
        return ClaimedFile(std::move(path), fd.release(), false);
      case Lock::Failed:
        last = std::error_code(errno, std::generic_category());
        if (name_still_means(AT_FDCWD, path.c_str(), fd.get())) ::unlink(path.c_str());
        return std::unexpected(last);
    }
  }
  return std::unexpected(last);
}

void ClaimedFile::release() noexcept {
  if (fd_.get() >= 0) (void)fd_.close();
}

// ---- ClaimedFolder

std::expected<ClaimedFolder, std::error_code> ClaimedFolder::create(const fs::path& dir, const NameForm& form,
                                                                    mode_t mode) {
  std::error_code last(EEXIST, std::generic_category());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path path = dir / form.make();
    if (::mkdir(path.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // Until the marker is there no sweep takes the folder; once it is, the
    // marker's claim covers the folder (a sweep that won the race removed both).
    struct stat made {};
    if (::lstat(path.c_str(), &made) != 0) continue;
    UniqueFd marker(::open((path / kClaimMarker).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (marker.get() < 0) {
      last = std::error_code(errno, std::generic_category());
      ::rmdir(path.c_str());
      if (last.value() == ENOENT) continue;  // a sweep took the folder
      return std::unexpected(last);
    }
    const fs::path marker_path = path / kClaimMarker;
    switch (lock(marker.get(), F_WRLCK)) {
      case Lock::Held: {
        struct stat now {};
        if (name_still_means(AT_FDCWD, marker_path.c_str(), marker.get()) && ::lstat(path.c_str(), &now) == 0 &&
            same_file(now, made))
          return ClaimedFolder(std::move(path), ClaimedFile(marker_path, marker.release(), true));
        continue;
      }
      case Lock::Busy: continue;
      case Lock::Unsupported: return ClaimedFolder(std::move(path), ClaimedFile(marker_path, marker.release(), false));
      case Lock::Failed:
        last = std::error_code(errno, std::generic_category());
        if (name_still_means(AT_FDCWD, marker_path.c_str(), marker.get())) ::unlink(marker_path.c_str());
        ::rmdir(path.c_str());  // only ever an empty folder
        return std::unexpected(last);
    }
  }
  return std::unexpected(last);
}

void ClaimedFolder::drop_marker() noexcept { ::unlink(marker_.path().c_str()); }

void ClaimedFolder::remove() noexcept {
  struct stat st {};
  const UniqueFd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return;
  remove_contents(dir.get(), st.st_dev);
  ::rmdir(path_.c_str());
}

// ---- the sweeps

bool locks_are_local_only(std::string_view mountinfo, unsigned major, unsigned minor) {
  const std::string device = fmt::format("{}:{}", major, minor);
  bool is_local_only = false;
  while (!mountinfo.empty()) {
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    // "36 35 98:0 /root /mnt rw,noatime master:1 - nfs4 server:/x rw,local_lock=none"
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; start < line.size();) {
      const std::size_t space = std::min(line.find(' ', start), line.size());
      if (space > start) fields.push_back(line.substr(start, space - start));
      start = space + 1;
    }
    if (fields.size() < 3 || fields[2] != device) continue;
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const std::string_view options = dash[3];
    if (type == "nfs" || type == "nfs4")
      is_local_only = is_local_only || has_option(options, "nolock") || has_option(options, "local_lock=posix") ||
                      has_option(options, "local_lock=all");
    else if (type == "cifs" || type == "smb3")
      is_local_only = is_local_only || has_option(options, "nobrl");
    else if (type.starts_with("fuse."))
      is_local_only = true;
  }
  return is_local_only;
}

void remove_abandoned_files(const fs::path& folder, const NameForm& form) {
  const Candidates c = candidates(folder, form);
  for (const auto& name : c.names) {
    struct stat st {};
    if (!is_own(c.dir.get(), name.c_str(), S_IFREG, st)) continue;
    // Read access suffices for a read lock, and a read lock still conflicts
    // with the writer's write lock.
    const UniqueFd fd = open_entry(c.dir.get(), name.c_str(), O_RDONLY, st);
    if (fd.get() < 0 || lock(fd.get(), F_RDLCK) != Lock::Held) continue;
    if (name_still_means(c.dir.get(), name.c_str(), fd.get())) ::unlinkat(c.dir.get(), name.c_str(), 0);
  }
}

void remove_abandoned_folders(const fs::path& folder, const NameForm& form) {
  const Candidates c = candidates(folder, form);
  const std::string marker_name(kClaimMarker);
  for (const auto& name : c.names) {
    struct stat st {}, marker_st {};
    if (!is_own(c.dir.get(), name.c_str(), S_IFDIR, st)) continue;
    const UniqueFd dir = open_entry(c.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY, st);
    if (dir.get() < 0 || !is_own(dir.get(), marker_name.c_str(), S_IFREG, marker_st)) continue;
    const UniqueFd marker = open_entry(dir.get(), marker_name.c_str(), O_RDONLY, marker_st);
    if (marker.get() < 0 || lock(marker.get(), F_RDLCK) != Lock::Held) continue;
    // The folder and its marker are still the ones examined: the lock proves
    // no writer holds them, the names prove they were not swapped meanwhile.
    if (!name_still_means(c.dir.get(), name.c_str(), dir.get()) ||
        !name_still_means(dir.get(), marker_name.c_str(), marker.get()))
      continue;
    remove_contents(dir.get(), st.st_dev);
    ::unlinkat(c.dir.get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace base
