#include "base/abandoned.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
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

// Opens `name` in `dirfd` without following a link, without blocking on a
// FIFO, and only if it is still the entry `st` described.
UniqueFd open_entry(int dirfd, const char* name, int flags, const struct stat& st) {
  UniqueFd fd(::openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !same_file(opened, st)) return UniqueFd(-1);
  return fd;
}

// Gives the folder `name` in `dirfd`, still the one `st` describes, its
// owner's read, write and search permissions: a folder of the user's that they
// may not list, enter or write (a finished folder given a user's `mkdir -m
// 500` or `000` mode by an earlier version) cannot be emptied otherwise, and
// the claim says all inside is the writer's. Through an O_PATH descriptor of
// that very folder, which a folder without read permission allows, and its
// /proc name, as fchmod takes no O_PATH descriptor.
void let_the_owner_in(int dirfd, const char* name, const struct stat& st) {
  const UniqueFd folder = open_entry(dirfd, name, O_PATH | O_DIRECTORY, st);
  if (folder.get() < 0) return;
  const std::string by_descriptor = fmt::format("/proc/self/fd/{}", folder.get());
  (void)::chmod(by_descriptor.c_str(), (st.st_mode & 07777) | S_IRWXU);
}

// Where the entry `name` in `dirfd` lives (`name` empty: `dirfd` itself). A
// mount point reads as the mount's root, never as the folder beneath it.
std::optional<detail::Place> place_of(int dirfd, const char* name, struct stat* st = nullptr) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, name, flags, STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_MNT_ID, &sx) != 0) {
    // No statx (a kernel before 4.11, a filter that refuses it): the device alone.
    struct stat fallback {};
    if (::fstatat(dirfd, name, &fallback, flags) != 0) return std::nullopt;
    if (st) *st = fallback;
    return detail::Place{fallback.st_dev, std::nullopt};
  }
  const dev_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  if (st) {
    *st = {};
    st->st_dev = dev;
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_uid = sx.stx_uid;
  }
  detail::Place place{dev, std::nullopt};
  if (sx.stx_mask & STATX_MNT_ID) place.mount_id = sx.stx_mnt_id;
  return place;
}

// Removes everything inside the open folder `dir` but the entry named `keep`
// (the claim's marker, which its caller removes last), never following a link
// (a link is removed as the link it is) nor entering or removing a mount other
// than `home`: a folder of the user's bound in here, even from the same file
// system, stays whole, and so does one bound at the name of `dir` itself when
// `home` is the mount of the folder holding it.
void remove_contents(int dir, const detail::Place& home, std::string_view keep = {}) {
  UniqueFd listing(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (listing.get() < 0) return;
  DIR* d = ::fdopendir(listing.get());
  if (!d) return;
  listing.release();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != keep) names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    struct stat st {};
    const auto place = place_of(dir, name.c_str(), &st);
    if (!place || !detail::is_same_mount(*place, home)) continue;  // something mounted here: not ours
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid()) let_the_owner_in(dir, name.c_str(), st);
      // Mounted over between the look and the open: another folder, left alone.
      const UniqueFd sub = open_entry(dir, name.c_str(), O_RDONLY | O_DIRECTORY, st);
      if (sub.get() < 0) continue;
      remove_contents(sub.get(), home);
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
}

// True when the open folder `dir` holds nothing but the entry named `name`.
bool holds_only(int dir, std::string_view name) {
  UniqueFd listing(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  DIR* d = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
  if (!d) return false;
  listing.release();
  ::rewinddir(d);
  bool is_alone = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry != "." && entry != ".." && entry != name) is_alone = false;
  }
  ::closedir(d);
  return is_alone;
}

// The whole of a small file; /proc files read as size 0, so read to the end.
std::optional<std::string> read_small_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  if (n < 0) return std::nullopt;
  return text;
}

// File system types (mountinfo's names) shared over a network or between
// machines of a cluster: a writer elsewhere may hold a lock this machine does
// not see (local locks, a daemon that keeps none), so no lock here proves a
// temporary abandoned. Every FUSE type ("fuse", "fuse.<daemon>") counts too:
// its daemon may reach anywhere. "fuseblk" is a FUSE driver of a local disk.
constexpr std::string_view kSharedTypes[] = {
    // file servers
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncp", "ncpfs", "afs", "coda", "davfs",
    // cluster and parallel file systems, shared disks
    "ceph", "glusterfs", "lustre", "beegfs", "fhgfs", "gpfs", "orangefs", "pvfs2", "panfs", "gfs", "gfs2", "ocfs2",
    // a host's folders in a virtual machine
    "9p", "virtiofs", "vboxsf", "vmhgfs", "prl_fs",
};

bool is_shared_type(std::string_view type) {
  return type == "fuse" || type.starts_with("fuse.") ||
         std::ranges::find(kSharedTypes, type) != std::ranges::end(kSharedTypes);
}

// The names in `folder` of `form`, with the folder open to reach them; none
// where the folder's file system is not known to be local.
struct Candidates {
  UniqueFd dir{-1};
  detail::Place home;
  std::vector<std::string> names;
};

Candidates candidates(const fs::path& folder, const NameForm& form, const fs::path& mountinfo) {
  Candidates c;
  c.dir = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (c.dir.get() < 0) return c;
  const auto home = place_of(c.dir.get(), "");
  if (!home) return c;
  c.home = *home;
  // A lock that only this machine sees cannot tell a live writer elsewhere.
  const auto table = read_small_file(mountinfo);
  if (!table || !detail::is_local_file_system(*table, *home)) return c;
  UniqueFd listing(::fcntl(c.dir.get(), F_DUPFD_CLOEXEC, 0));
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

NameForm NameForm::beside(const fs::path& output, std::string_view lead, std::string_view mid,
                          std::string_view suffix) {
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  errno = 0;
  const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return beside(output.filename().native(), lead, mid, suffix,
                name_max > 0 ? static_cast<std::size_t>(name_max) : std::size_t{NAME_MAX});
}

NameForm NameForm::beside(std::string_view output_name, std::string_view lead, std::string_view mid,
                          std::string_view suffix, std::size_t name_max) {
  // The longest name make() gives besides the output's name: the largest pid, '-', the stamp.
  const std::size_t fixed = lead.size() + mid.size() + kPidDigitsMax + 1 + kStampDigits + suffix.size();
  if (fixed + output_name.size() <= name_max)
    return {fmt::format("{}{}{}", lead, output_name, mid), std::string(suffix)};
  // FNV-1a, 64 bits: fixed for good, since a sweep must know the forms older runs made.
  uint64_t digest = 0xcbf29ce484222325ull;
  for (const char ch : output_name) digest = (digest ^ static_cast<unsigned char>(ch)) * 0x100000001b3ull;
  const std::size_t tail = 1 + kStampDigits;  // '~' and the digest
  std::size_t cut = name_max > fixed + tail ? std::min(name_max - fixed - tail, output_name.size()) : 0;
  while (cut > 0 && (static_cast<unsigned char>(output_name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return {fmt::format("{}{}~{:0{}x}{}", lead, output_name.substr(0, cut), digest, kStampDigits, mid),
          std::string(suffix)};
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

ClaimedFile::ClaimedFile(fs::path path, int fd, bool is_locked) : path_(std::move(path)), fd_(fd), is_locked_(is_locked) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0) held_.hold(path_.native(), st);
}

UniqueFd ClaimedFile::duplicate() const noexcept { return UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)); }

void ClaimedFile::release() noexcept {
  held_.clear();
  if (fd_.get() >= 0) (void)fd_.close();
}

// Held open until the removal, so its inode cannot have been reused.
void ClaimedFile::remove() noexcept {
  if (fd_.get() >= 0) held_.remove();
  release();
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
    // Until the marker is there a sweep may take the folder while it is
    // empty; once it is, the marker's claim covers the folder. A sweep that
    // won the race removed the folder (and the marker): then a fresh name.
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
          return ClaimedFolder(std::move(path), ClaimedFile(marker_path, marker.release(), true), made);
        continue;
      }
      case Lock::Busy: continue;
      case Lock::Unsupported:
        return ClaimedFolder(std::move(path), ClaimedFile(marker_path, marker.release(), false), made);
      case Lock::Failed:
        last = std::error_code(errno, std::generic_category());
        if (name_still_means(AT_FDCWD, marker_path.c_str(), marker.get())) ::unlink(marker_path.c_str());
        ::rmdir(path.c_str());  // only ever an empty folder
        return std::unexpected(last);
    }
  }
  return std::unexpected(last);
}

ClaimedFolder::ClaimedFolder(fs::path path, ClaimedFile marker, const struct stat& made)
    : path_(std::move(path)), marker_(std::move(marker)) {
  held_.hold(path_.native(), made);
}

void ClaimedFolder::drop_marker() noexcept {
  if (marker_.fd_.get() >= 0) marker_.held_.remove();
}

void ClaimedFolder::remove() noexcept {
  struct stat st {};
  const UniqueFd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || !held_.is(st)) return;
  const auto home = place_of(dir.get(), "");
  if (!home) return;
  // The marker goes last, and only from a folder emptied: a process killed
  // meanwhile, or what could not go (a mount inside), leaves a folder that a
  // later sweep takes.
  remove_contents(dir.get(), *home, kClaimMarker);
  if (!holds_only(dir.get(), kClaimMarker)) return;
  marker_.remove();
  held_.remove();
}

// ---- the sweeps

namespace detail {

bool is_same_mount(const Place& a, const Place& b) noexcept {
  return a.dev == b.dev && (!a.mount_id || !b.mount_id || *a.mount_id == *b.mount_id);
}

Place::Place(std::optional<uint64_t> id, unsigned major, unsigned minor)
    : dev(makedev(major, minor)), mount_id(id) {}

bool is_local_file_system(std::string_view mountinfo, const Place& place) {
  const std::string id = place.mount_id ? std::to_string(*place.mount_id) : std::string();
  const std::string device = fmt::format("{}:{}", major(place.dev), minor(place.dev));
  bool is_named = false;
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
    if (fields.size() < 3) continue;
    // A mount id names one mount; a device may have several (bind mounts): then all must be local.
    if (place.mount_id ? fields[0] != id : fields[2] != device) continue;
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.end() - dash < 2 || is_shared_type(dash[1])) return false;
    is_named = true;
  }
  return is_named;
}

void remove_abandoned_files(const fs::path& folder, const NameForm& form, const fs::path& mountinfo) {
  const Candidates c = candidates(folder, form, mountinfo);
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

void remove_abandoned_folders(const fs::path& folder, const NameForm& form, const fs::path& mountinfo) {
  const Candidates c = candidates(folder, form, mountinfo);
  const std::string marker_name(kClaimMarker);
  for (const auto& name : c.names) {
    struct stat st {}, marker_st {};
    if (!is_own(c.dir.get(), name.c_str(), S_IFDIR, st)) continue;
    const UniqueFd dir = open_entry(c.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY, st);
    if (dir.get() < 0) continue;
    if (!is_own(dir.get(), marker_name.c_str(), S_IFREG, marker_st)) {
      // No marker: a writer killed between making the folder and its marker
      // left it empty. rmdir takes an empty folder and nothing else; a writer
      // that was about to make its marker there starts again under a fresh name.
      if (name_still_means(c.dir.get(), name.c_str(), dir.get())) ::unlinkat(c.dir.get(), name.c_str(), AT_REMOVEDIR);
      continue;
    }
    const UniqueFd marker = open_entry(dir.get(), marker_name.c_str(), O_RDONLY, marker_st);
    if (marker.get() < 0 || lock(marker.get(), F_RDLCK) != Lock::Held) continue;
    // The folder and its marker are still the ones examined: the lock proves
    // no writer holds them, the names prove they were not swapped meanwhile.
    if (!name_still_means(c.dir.get(), name.c_str(), dir.get()) ||
        !name_still_means(dir.get(), marker_name.c_str(), marker.get()))
      continue;
    // Emptied within the swept folder's own mount: a folder bound at the name
    // (a mount point, busy for rmdir) keeps everything.
    const auto place = place_of(dir.get(), "");
    if (!place || !detail::is_same_mount(*place, c.home)) continue;
    // The marker goes last, and only from a folder emptied: a sweep killed
    // midway, or one that could not empty it, leaves it to the next.
    remove_contents(dir.get(), c.home, kClaimMarker);
    if (!holds_only(dir.get(), marker_name) || !name_still_means(dir.get(), marker_name.c_str(), marker.get()))
      continue;
    ::unlinkat(dir.get(), marker_name.c_str(), 0);
    if (name_still_means(c.dir.get(), name.c_str(), dir.get())) ::unlinkat(c.dir.get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace detail

namespace {
constexpr const char* kMountinfo = "/proc/self/mountinfo";
}

void remove_abandoned_files(const fs::path& folder, const NameForm& form) {
  detail::remove_abandoned_files(folder, form, kMountinfo);
}

void remove_abandoned_folders(const fs::path& folder, const NameForm& form) {
  detail::remove_abandoned_folders(folder, form, kMountinfo);
}

// ---- taking over

std::vector<ClaimedFolder> ClaimedFolder::take_over_abandoned(const fs::path& folder, const NameForm& form) {
  std::vector<ClaimedFolder> taken;
  const Candidates c = candidates(folder, form, kMountinfo);
  const std::string marker_name(kClaimMarker);
  for (const auto& name : c.names) {
    struct stat st {}, marker_st {};
    const auto place = place_of(c.dir.get(), name.c_str());
    if (!place || !detail::is_same_mount(*place, c.home) || !is_own(c.dir.get(), name.c_str(), S_IFDIR, st)) continue;
    const UniqueFd dir = open_entry(c.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY, st);
    if (dir.get() < 0) continue;
    if (!is_own(dir.get(), marker_name.c_str(), S_IFREG, marker_st)) {
      if (name_still_means(c.dir.get(), name.c_str(), dir.get())) ::unlinkat(c.dir.get(), name.c_str(), AT_REMOVEDIR);
      continue;
    }
    // A write lock, as its writer held: it conflicts with every other taker's.
    UniqueFd marker = open_entry(dir.get(), marker_name.c_str(), O_RDWR, marker_st);
    if (marker.get() < 0 || lock(marker.get(), F_WRLCK) != Lock::Held) continue;
    if (!name_still_means(c.dir.get(), name.c_str(), dir.get()) ||
        !name_still_means(dir.get(), marker_name.c_str(), marker.get()))
      continue;
    const fs::path path = folder / name;
    taken.push_back(ClaimedFolder(path, ClaimedFile(path / kClaimMarker, marker.release(), true), st));
  }
  return taken;
}

}  // namespace base
