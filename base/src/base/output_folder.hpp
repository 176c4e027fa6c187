#pragma once
// The folder a writer of whole folders (velmur-export, make_checkpoint) is
// told to fill with -o, and what stands there when its last rename fails.
//
//   auto out = base::output_folder(output, "the model");   // "m/" is "m"
//   ... write into a claimed folder beside *out ...
//   base::take_output_mode(done, *out); rename(done, *out);
//   if it fails: fmt::format("{}: {}", out, base::found_at_output(*out, errno))
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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
// a bind mount's too): a rename can never replace it. False when nothing or
// no folder is there.
[[nodiscard]] bool is_mount_point(const std::filesystem::path& path);

// Gives `done`, a finished folder of this process about to be renamed to
// `out`, the permission bits of the folder standing at `out` now, and its
// owner and group where the process may set them: a user's empty private
// folder stays private once filled. Nothing when no folder is at `out`.
[[nodiscard]] std::error_code take_output_mode(const std::filesystem::path& done, const std::filesystem::path& out);

// What stands at `out` that a rename into place, failed with `rename_error`,
// would not replace ("a file is there now", "it is a folder that is not empty
// now", ...), or the rename's own cause when nothing is there.
[[nodiscard]] std::string found_at_output(const std::filesystem::path& out, int rename_error);

}  // namespace base
