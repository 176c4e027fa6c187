#pragma once
// What a writer of whole folders (make_checkpoint, velmur-export) is given as
// -o that no rename into place can or may replace, for tests that it refuses
// them before any work.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmur::testing {

// Makes `folder` the process's current folder while the value lives, then
// goes back. Process-wide: only where no other thread uses relative paths.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& folder);
  ~CurrentFolder();
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path before_;
};

struct UnreplaceableOutput {
  const char* what;
  std::filesystem::path output;  // what -o names
  std::filesystem::path named;   // the output as the refusal names it
  std::string why;               // what the refusal says of it
};

// The current folder to run in (`top`/here, empty: the very case in which a
// writer once did all its work and then found "." could not be replaced) and
// what to give as -o there: ".", `top`/some/.., `top`/dir/. (an empty folder,
// also with a trailing slash), the current folder by its absolute name and
// through a link (`top`/cwd-link), "/" and "/proc" (mount points). Makes
// those folders and the link in `top`.
struct UnreplaceableOutputs {
  std::filesystem::path current;
  std::vector<UnreplaceableOutput> cases;
};
UnreplaceableOutputs unreplaceable_outputs(const std::filesystem::path& top);

// Runs write(mounted) in a mount namespace of its own, with a small empty
// file system mounted on the folder `mounted` (made by the caller): what write
// answered, with "; it holds files" added when the mount point is not empty
// after it. Nothing where no namespace can be made here (skip then).
std::optional<std::string> write_onto_a_mount_point(const std::filesystem::path& mounted,
                                                    const std::function<std::string(const std::filesystem::path&)>& write);

// The refusal of `output` by a writer of `what` ("the model").
std::string refusal_of(const UnreplaceableOutput& output, const std::string& what);

}  // namespace velmur::testing
