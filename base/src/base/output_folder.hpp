#pragma once
// The folder a writer of whole folders (velmur-export, make_checkpoint) is
// told to fill with -o, and what stands there when its last rename fails.
//
//   auto out = base::output_folder(output, "the model");   // "m/" is "m"
//   ... write into a claimed folder beside *out ...
//   auto mode = base::take_output_mode(done, *out); rename(done, *out);
//   if it fails: fmt::format("{}: {}", out, base::found_at_output(*out, errno))
//   else mode->finish();
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/unique_fd.hpp"

namespace base {

// `output` without trailing slashes ("m4/" names "m4", not a folder inside
// it), or, for a link to a folder, that folder: the writer fills the folder a
// link names rather than put its own in the link's place, so the link stays
// as the user made it and means what they meant. A link to anything but a
// folder is refused, naming `what` the writer would write into it. So is an
// output the final rename cannot or must not replace, with a new folder inside
// it as the remedy: one ending in "." or "..", the current folder however it
// is named (through a link too), a mount point ("/" among them).
[[nodiscard]] std::expected<std::filesystem::path, std::string> output_folder(const std::filesystem::path& output,
                                                                             std::string_view what);

// The folder `out` goes in ("." for a bare name), made with its missing
// parents: the writers' claimed work folders go there, beside `out`. The
// error names `out` and the cause.
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_output_parent(const std::filesystem::path& out);

// Whether the folder at `path` is where a file system is mounted (its root,
// a bind mount's too, which kernels before Linux 5.8 do not tell): a rename
// can never replace it. False when nothing or no folder is there.
[[nodiscard]] bool is_mount_point(const std::filesystem::path& path);

// What a finished folder still lacks of the output's mode once renamed into
// place: the owner's own permissions (read, write, search), which the folder
// keeps until then. A folder renamed to another parent changes its ".."
// entry, which needs write permission on the folder itself (unless root), and
// the cures for a rename that failed need all three: the work listed and
// removed, the folder moved there by hand. Only the owner gains anything.
class PendingMode {
 public:
  PendingMode() = default;
  // Once the folder is in place: the owner's permissions the output's folder
  // lacked go, through a descriptor opened before the rename (never what took
  // the old name meanwhile). Without the call (a failed rename), the folder
  // keeps them.
  [[nodiscard]] std::error_code finish() noexcept;

 private:
  friend std::expected<PendingMode, std::error_code> take_output_mode(const std::filesystem::path& done,
                                                                      const std::filesystem::path& out);
  PendingMode(UniqueFd folder, mode_t mode) noexcept : folder_(std::move(folder)), mode_(mode) {}
  UniqueFd folder_{-1};
  mode_t mode_ = 0;
};

// Gives `done`, a finished folder of this process about to be renamed to
// `out`, the permissions of the folder standing at `out` now: its permission
// bits, its access and default ACLs (carried whole, so no permission is wider
// than there: without them the ACL's mask would become the group's bits), and
// its owner and group where the process may set them. A user's empty private
// folder stays private once filled. Only the folder itself takes them: what
// was written inside keeps what it was given then (a default ACL governs what
// is made later, as it would in the folder the user made). The owner's own
// permissions come last, through finish() once `done` is in place. Nothing when no
// folder is at `out`.
[[nodiscard]] std::expected<PendingMode, std::error_code> take_output_mode(const std::filesystem::path& done,
                                                                           const std::filesystem::path& out);

// What stands at `out` that a rename into place, failed with `rename_error`,
// would not replace ("a file is there now", "it is a folder that is not empty
// now", ...), or the rename's own cause when nothing is there.
[[nodiscard]] std::string found_at_output(const std::filesystem::path& out, int rename_error);

}  // namespace base
