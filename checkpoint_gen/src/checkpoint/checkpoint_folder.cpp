#include "checkpoint/checkpoint_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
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

// Whether `b` holds exactly what `a` holds: the same folders and regular
// files of the same bytes, and nothing else (no link is followed or taken).
bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  std::size_t entries = 0;
  for (fs::recursive_directory_iterator it(a, ec), end; !ec && it != end; it.increment(ec)) {
    ++entries;
    const fs::path there = b / it->path().lexically_relative(a);
    const fs::file_status here_status = it->symlink_status(ec), there_status = fs::symlink_status(there, ec);
    if (ec || here_status.type() != there_status.type()) return false;
    if (fs::is_directory(here_status)) continue;
    if (!fs::is_regular_file(here_status)) return false;
    std::ifstream x(it->path(), std::ios::binary), y(there, std::ios::binary);
    if (!x || !y || !std::equal(std::istreambuf_iterator<char>(x), {}, std::istreambuf_iterator<char>(y), {}))
      return false;
  }
  if (ec) return false;
  for (fs::recursive_directory_iterator it(b, ec), end; !ec && it != end; it.increment(ec)) {
    if (entries-- == 0) return false;
  }
  return !ec && entries == 0;
}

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
  const auto made = base::make_output_parent(out);
  if (!made) return Fail(made.error());
  const fs::path& parent = *made;
  std::error_code ec;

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
  // is, and a link to the output folder never names nothing. The checkpoint
  // takes the mode of the empty folder it replaces (a private one stays so),
  // the owner's own permissions last, once in place: the rename needs them,
  // and so does removing the work after a rename that failed.
  say("putting the checkpoint in place");
  auto mode = base::take_output_mode(done, out);
  if (!mode)
    return Fail(fmt::format("{}: cannot give the checkpoint the mode of the folder there: {}", out.string(),
                            mode.error().message()));
  if (::rename(done.c_str(), out.c_str()) == 0) {
    if (const std::error_code mode_error = mode->finish())
      return Fail(fmt::format("{}: the checkpoint is in place, but the owner keeps full access to it: {}",
                              out.string(), mode_error.message()));
  } else {
    const int rename_error = errno;
    // Another run to the same output put the same checkpoint there first
    // (the same spec and seed give the same bytes): both runs succeed.
    const fs::file_status now = fs::symlink_status(out, ec);
    if (fs::is_directory(now) && same_content(done, out)) {
      say("the same checkpoint was put in place meanwhile");
    } else {
      return Fail(fmt::format("{}: {}; nothing there was touched: make the checkpoint again once the way is clear",
                              out.string(), base::found_at_output(out, rename_error)));
    }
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
