/*
 * Implements test helpers for output folders that a whole-folder writer must refuse. CurrentFolder
 * switches the process's working folder and switches back in its destructor. unreplaceable_outputs
 * makes folders and a link under top and pairs each -o spelling with the name and reason a refusal
 * should print, and refusal_of formats those into the expected message. write_onto_a_mount_point
 * runs a write with a fresh tmpfs mounted on a folder, then reports what the write returned and
 * whether it left files there.
 */
#include "velmur_testing/unreplaceable_output.hpp"

#include <sys/mount.h>

#include <fmt/format.h>

#include "velmur_testing/mount_namespace.hpp"

namespace velmur::testing {

namespace fs = std::filesystem;

// before_ is captured before the change, so the destructor knows where to go back.
CurrentFolder::CurrentFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }

CurrentFolder::~CurrentFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the old folder can no longer be
  // entered.
  fs::current_path(before_, ec);
}

UnreplaceableOutputs unreplaceable_outputs(const fs::path& top) {
  const fs::path here = top / "here";
  fs::create_directories(here);
  fs::create_directories(top / "some");
  fs::create_directories(top / "dir");
  fs::create_directory_symlink(here, top / "cwd-link");
  const std::string dot = "ends in \".\" and cannot be replaced";
  const std::string is_cwd = "is the current folder";
  const std::string mount = "is a mount point and cannot be replaced";
  // named differs from output only where the refusal names the folder in another form: the
  // trailing-slash case is named top/dir/., and the link is named by the canonical path of here.
  return {here,
          {
              {"the current folder as \".\"", ".", ".", dot},
              {"a folder ending in \"..\"", top / "some/..", top / "some/..", "ends in \"..\" and cannot be replaced"},
              {"an empty folder ending in \".\"", top / "dir/.", top / "dir/.", dot},
              {"the same with a trailing slash", top.string() + "/dir/./", top / "dir/.", dot},
              {"the current folder by its absolute name", here, here, is_cwd},
              {"a link to the current folder", top / "cwd-link", fs::canonical(here), is_cwd},
              {"the root folder", "/", "/", mount},
              {"a mount point", "/proc", "/proc", mount},
          }};
}

std::string refusal_of(const UnreplaceableOutput& output, const std::string& what) {
  // Example: for the "." case and what "the model", this gives `. ends in "." and cannot be
  // replaced; name a new folder inside it to write the model into`.
  return fmt::format("{} {}; name a new folder inside it to write {} into", output.named.string(), output.why, what);
}

std::optional<std::string> write_onto_a_mount_point(const fs::path& mounted,
                                                    const std::function<std::string(const fs::path&)>& write) {
  return run_in_mount_namespace([&]() -> std::string {
    // A failed mount comes back as the answer "no tmpfs" rather than as no answer.
    if (::mount("none", mounted.c_str(), "tmpfs", 0, "size=4m") != 0) return "no tmpfs";
    std::string found = write(mounted);
    // This check runs after write returns, while the tmpfs is still mounted, so it sees what write
    // left on it.
    if (!fs::is_empty(mounted)) found += "; it holds files";
    return found;
  });
}

}  // namespace velmur::testing
