#include "base/output_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace base {

namespace fs = std::filesystem;

namespace {

// What tells one folder and its mount from another.
struct Identity {
  unsigned dev_major = 0, dev_minor = 0;
  unsigned long long ino = 0;
  std::optional<unsigned long long> mount_id;
  bool is_folder = false;
  bool is_mount_root = false;
};

std::optional<Identity> identity_of(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) == 0) {
    Identity id{sx.stx_dev_major, sx.stx_dev_minor, sx.stx_ino, std::nullopt, S_ISDIR(sx.stx_mode), false};
    if (sx.stx_mask & STATX_MNT_ID) id.mount_id = sx.stx_mnt_id;
    id.is_mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return id;
  }
  // No statx (an old kernel, a filter that refuses it): the device alone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{major(st.st_dev), minor(st.st_dev), st.st_ino, std::nullopt, S_ISDIR(st.st_mode), false};
}

bool same_device(const Identity& a, const Identity& b) {
  return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor;
}

std::string refused(const fs::path& out, std::string_view why, std::string_view what) {
  return fmt::format("{} {}; name a new folder inside it to write {} into", out.string(), why, what);
}

}  // namespace

bool is_mount_point(const fs::path& path) {
  const auto here = identity_of(path);
  if (!here || !here->is_folder) return false;
  if (here->is_mount_root) return true;
  const auto up = identity_of(path / "..");
  if (!up) return false;
  if (!same_device(*here, *up) || here->ino == up->ino) return true;  // another file system, or "/"
  return here->mount_id && up->mount_id && *here->mount_id != *up->mount_id;  // a bind mount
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

std::error_code take_output_mode(const fs::path& done, const fs::path& out) {
  struct stat st {};
  if (::lstat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // The owner first: a change of owner may clear the set-group-id bit. Where
  // the process may not give the folder away, the group may still be its.
  if (::chown(done.c_str(), st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM) return std::error_code(errno, std::generic_category());
    if (::chown(done.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
      return std::error_code(errno, std::generic_category());
  }
  if (::chmod(done.c_str(), st.st_mode & 07777) != 0) return std::error_code(errno, std::generic_category());
  return {};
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
