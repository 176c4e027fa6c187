#include "checkpoint/checkpoint_folder.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/abandoned.hpp"
#include "base/output_folder.hpp"

namespace vtts::checkpoint_gen {

namespace fs = std::filesystem;

namespace {

using Fail = std::unexpected<std::string>;

// The claimed work folder beside the output. It goes at the end with
// whatever is still in it: after the rename into place only its marker, after
// a failure the unfinished checkpoint too. A process killed at any moment
// leaves it claimed by nobody, for the next write to the same output.
struct WorkFolder {
  base::ClaimedFolder folder;
  ~WorkFolder() { folder.remove(); }
};

// The checkpoint folder inside the work folder.
constexpr std::string_view kCheckpointInWork = "checkpoint";

fs::path moved(const fs::path& path, const fs::path& from, const fs::path& to) {
  return to / path.lexically_relative(from);
}

}  // namespace

std::expected<CheckpointFiles, std::string> write_checkpoint_folder(const fs::path& output, const CheckpointSpec& spec,
                                                                    const FolderOptions& options) {
  auto say = [&](std::string_view line) {
    if (options.progress) options.progress(line);
  };
  const auto out_folder = base::output_folder(output, "the checkpoint");
  if (!out_folder) return Fail(out_folder.error());
  const fs::path& out = *out_folder;
  const fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Fail(fmt::format("{}: cannot create its folder: {}", out.string(), ec.message()));

  // Before anything else, what a killed write to the same output left beside
  // it goes (never a live one's work, whose claim is held).
  const base::NameForm work_form = base::NameForm::beside(out, ".", ".partial-", "");
  base::remove_abandoned_folders(parent, work_form);

  const fs::file_status status = fs::symlink_status(out, ec);
  if (fs::exists(status) && !(fs::is_directory(status) && fs::is_empty(out, ec) && !ec))
    return Fail(fmt::format("{} already exists and is not an empty folder", out.string()));

  auto claimed = base::ClaimedFolder::create(parent, work_form);
  if (!claimed)
    return Fail(fmt::format("{}: cannot create a folder beside it: {}", out.string(), claimed.error().message()));
  WorkFolder work{std::move(*claimed)};
  const fs::path done = work.folder.path() / kCheckpointInWork;
  say(fmt::format("writing the checkpoint in {}", work.folder.path().string()));
  auto files = write_checkpoint(done, spec, say);
  if (!files) return Fail(files.error().to_string());

  // One rename, which replaces nothing but an empty folder: whatever took
  // the output's name meanwhile, even in the very last moment, stays as it
  // is, and a link to the output folder never names nothing.
  say("putting the checkpoint in place");
  if (::rename(done.c_str(), out.c_str()) != 0) {
    const int rename_error = errno;
    return Fail(fmt::format("{}: {}; nothing there was touched: make the checkpoint again once the way is clear",
                            out.string(), base::found_at_output(out, rename_error)));
  }
  say("clearing the work folder");

  files->dir = out;
  files->config = moved(files->config, done, out);
  files->safetensors = moved(files->safetensors, done, out);
  for (auto& [name, path] : files->gguf) path = moved(path, done, out);
  if (files->tokenizer) files->tokenizer = moved(*files->tokenizer, done, out);
  for (fs::path& path : files->voices) path = moved(path, done, out);
  return std::move(*files);
}

}  // namespace vtts::checkpoint_gen
