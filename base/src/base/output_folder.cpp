#include "base/output_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

namespace fs = std::filesystem;

namespace {

// What tells one folder and its file system from another.
struct Identity {
  unsigned dev_major = 0, dev_minor = 0;
  unsigned long long ino = 0;
  bool is_folder = false;
  bool is_mount_root = false;
};

std::optional<Identity> identity_of(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) == 0) {
    const bool is_mount_root =
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return Identity{sx.stx_dev_major, sx.stx_dev_minor, sx.stx_ino, S_ISDIR(sx.stx_mode), is_mount_root};
  }
  // No statx (an old kernel, a filter that refuses it): the device alone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{major(st.st_dev), minor(st.st_dev), st.st_ino, S_ISDIR(st.st_mode), false};
}

bool same_device(const Identity& a, const Identity& b) {
  return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor;
}

// The access and default ACLs as the kernel keeps them: extended attributes
// whose value it checks and applies.
constexpr const char* kAcls[] = {"system.posix_acl_access", "system.posix_acl_default"};

// Gives the folder open as `to` the attribute `name` of the folder at `from`,
// or removes it from `to` where `from` has none.
std::error_code carry_attribute(const fs::path& from, int to, const char* name) {
  std::vector<char> value(256);
  for (;;) {
    const ssize_t size = ::lgetxattr(from.c_str(), name, value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      break;
    }
    if (errno == ERANGE) {
      value.resize(value.size() * 4);
      continue;
    }
    // A file system without ACLs: the mode is all there is to carry.
    if (errno == ENOTSUP) return {};
    if (errno != ENODATA) return std::error_code(errno, std::generic_category());
    // None there, so none here: not one the work folder passed on.
    if (::fremovexattr(to, name) != 0 && errno != ENODATA && errno != ENOTSUP)
      return std::error_code(errno, std::generic_category());
    return {};
  }
  if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

std::string refused(const fs::path& out, std::string_view why, std::string_view what) {
  return fmt::format("{} {}; name a new folder inside it to write {} into", out.string(), why, what);
}

}  // namespace

bool is_mount_point(const fs::path& path) {
  const auto here = identity_of(path);
  if (!here || !here->is_folder) return false;
  // The kernel's own answer (Linux 5.8), a bind mount's root included. The
  // mount ids of the folder and its ".." (from the same release) differ only
  // there, so they would tell nothing more.
  if (here->is_mount_root) return true;
  // Before it: another file system's root, or "/"; a bind mount of a folder
  // of the same file system goes unseen.
  const auto up = identity_of(path / "..");
  if (!up) return false;
  return !same_device(*here, *up) || here->ino == up->ino;
}

std::expected<fs::path, std::string> make_output_parent(const fs::path& out) {
  fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("{}: cannot create its folder: {}", out.string(), ec.message()));
  return parent;
}

std::expected<fs::path, std::string> output_folder(const fs::path& output, std::string_view what) {
  std::string text = output.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path out(text);
  // "." and ".." name a folder through another one's entry: no rename
  // replaces them (EBUSY, EINVAL), and the work beside would land inside.
  if (const fs::path last = out.filename(); last == "." || last == "..")
    return std::unexpected(refused(out, fmt::format("ends in \"{}\" and cannot be replaced", last.string()), what));
  struct stat st {};
  if (::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(out, ec);
    if (!fs::is_directory(out, ec))
      return std::unexpected(fmt::format("{} is a link to {}, which is not a folder; name a folder to write {} into",
                                         out.string(), target.string(), what));
    fs::path folder = fs::canonical(out, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", out.string(), ec.message()));
    out = std::move(folder);
  }
  // Replaced, the folder the user's shell stands in would be left deleted.
  struct stat here {}, cwd {};
  if (::stat(out.c_str(), &here) == 0 && ::stat(".", &cwd) == 0 && here.st_dev == cwd.st_dev &&
      here.st_ino == cwd.st_ino)
    return std::unexpected(refused(out, "is the current folder", what));
  if (is_mount_point(out)) return std::unexpected(refused(out, "is a mount point and cannot be replaced", what));
  return out;
}

std::error_code PendingMode::finish() noexcept {
  if (folder_.get() < 0) return {};
  if (::fchmod(folder_.get(), mode_) != 0) return std::error_code(errno, std::generic_category());
  folder_.close();
  return {};
}

std::expected<PendingMode, std::error_code> take_output_mode(const fs::path& done, const fs::path& out) {
  const auto fail = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  struct stat st {};
  if (::lstat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return PendingMode();
  UniqueFd folder(::open(done.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return fail();
  // The owner first: a change of owner may clear the set-group-id bit. Where
  // the process may not give the folder away, the group may still be its.
  if (::fchown(folder.get(), st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM) return fail();
    if (::fchown(folder.get(), static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) return fail();
  }
  // The ACLs before the mode: setting an access ACL sets the mode's bits from
  // it, and the mode then sets its owner, mask and other entries.
  for (const char* acl : kAcls)
    if (const std::error_code carried = carry_attribute(out, folder.get(), acl)) return std::unexpected(carried);
  const mode_t mode = st.st_mode & 07777;
  if (::fchmod(folder.get(), mode | S_IRWXU) != 0) return fail();
  if ((mode & S_IRWXU) == S_IRWXU) return PendingMode();
  return PendingMode(std::move(folder), mode);
}

std::string found_at_output(const fs::path& out, int rename_error) {
  struct stat st {};
  if (::lstat(out.c_str(), &st) != 0) return std::strerror(rename_error);
  if (S_ISLNK(st.st_mode)) return "a link is there now";
  if (S_ISREG(st.st_mode)) return "a file is there now";
  if (!S_ISDIR(st.st_mode)) return "something other than a folder is there now";
  if (rename_error == ENOTEMPTY || rename_error == EEXIST) return "it is a folder that is not empty now";
  return fmt::format("it is a folder that cannot be replaced: {}", std::strerror(rename_error));
}

}  // namespace base
