#pragma once
// A checkpoint written as a whole folder at a name a user gives (what
// make_checkpoint -o does), keeping whatever stands there:
//
//   auto files = checkpoint_gen::write_checkpoint_folder("ckpt", checkpoint_gen::tiny());
//
// The checkpoint is written by write_checkpoint into a folder inside a
// claimed folder beside the output (".<name>.partial-<pid>-<stamp>", the form
// velmur-export uses) and put in place by one rename while the claim holds,
// which replaces nothing but an empty folder. A run that fails or is killed
// at any moment leaves nothing under the output's name (it is whole or as it
// was), and whatever a killed run left beside it the next write to the same
// output removes, before it looks at the output.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "checkpoint/checkpoint_gen.hpp"

namespace vtts::checkpoint_gen {

struct FolderOptions {
  // Told before each step ("writing the checkpoint in <work folder>", the
  // steps of write_checkpoint, "putting the checkpoint in place", "clearing
  // the work folder"), so before each change to a folder once the output was
  // found free; none when empty.
  std::function<void(std::string_view)> progress;
};

// `out` must not exist (its missing parent folders are created), or be an
// empty folder, which the checkpoint takes the place of. A trailing slash
// names the same folder, and a link to an empty folder names the folder it
// points at (which is filled; the link stays). Anything else at `out` (a
// file, a folder that is not empty, a link to anything else) is refused
// before any work, and nothing there or beside it changes; so is an output no
// rename may replace (ending in "." or "..", the current folder, a mount
// point). The checkpoint takes the empty folder's mode (and owner and group
// where it may). If at the end
// anything but an empty folder stands at `out`, nothing there is touched and
// the work is undone; when that is the very checkpoint this call wrote
// (another call to the same output with the same spec came first), the call
// succeeds. The files returned are under the folder filled.
[[nodiscard]] std::expected<CheckpointFiles, std::string> write_checkpoint_folder(const std::filesystem::path& out,
                                                                                  const CheckpointSpec& spec,
                                                                                  const FolderOptions& options = {});

}  // namespace vtts::checkpoint_gen
