/*
 * Finds voice files on disk and checks path text that names them. voices_in lists one folder and
 * keeps each entry whose file name passes voice_stem. checkpoint_voices runs voices_in over a
 * checkpoint's two folders, then adds the root default file, and keeps the first entry seen for
 * each name. voice_file_name and is_path_inside only read text and never touch the disk.
 */
#include "loader/voice_folders.hpp"

#include <algorithm>
#include <system_error>

#include "base/utf8.hpp"

namespace vtts::loader {

namespace {

// The stem of a voice file name, or nothing. The extension is the text after
// the last "."; a name whose only "." is its first character has none, so
// ".safetensors" is not a voice while ".alice.safetensors" is ".alice".
std::optional<std::string_view> voice_stem(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // The comparison is exact and case-sensitive, so "bob.SAFETENSORS" and "c.safetensors.bak" give
  // no stem.
  if (file_name.substr(dot + 1) != voice_file_extension) return std::nullopt;
  return file_name.substr(0, dot);
}

}  // namespace

std::vector<VoiceEntry> voices_in(const std::filesystem::path& folder) {
  std::vector<VoiceEntry> out;
  std::error_code ec;
  // The error_code forms do not throw: a missing folder, a regular file or an empty path sets ec
  // here, and the empty list is returned.
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  // increment(ec) reports a failed step instead of throwing; the loop then stops and keeps the
  // entries gathered so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    const std::string file_name = path.filename().native();
    const auto stem = voice_stem(file_name);
    // Stems that are not valid UTF-8, such as the bytes \xff\xfe, are skipped, so every returned
    // name is valid UTF-8.
    if (!stem || !base::utf8::is_valid(*stem)) continue;
    out.push_back(VoiceEntry{std::string(*stem), path});
  }
  // std::string compares as unsigned bytes: "Zoe" sorts before "alice".
  std::ranges::sort(out, {}, &VoiceEntry::name);
  return out;
}

std::vector<VoiceEntry> checkpoint_voices(const std::filesystem::path& root) {
  // Tested before the folders are listed, as a caller would see the folder.
  std::error_code ec;
  const std::filesystem::path default_path = root / default_voice_file;
  // is_regular_file follows a link, so a link to a file counts while a dangling link or a folder
  // does not; a failed check sets ec and gives false, which leaves the default out.
  const bool has_default = std::filesystem::is_regular_file(default_path, ec);

  std::vector<VoiceEntry> out;
  auto keep = [&out](VoiceEntry entry) {
    // A linear scan per entry, so the first entry kept for a name wins, and the order of the calls
    // below decides which one that is.
    const bool taken = std::ranges::any_of(out, [&](const VoiceEntry& e) { return e.name == entry.name; });
    if (!taken) out.push_back(std::move(entry));
  };
  for (std::string_view folder : {"voices", "embeddings"}) {
    for (VoiceEntry& e : voices_in(root / folder)) keep(std::move(e));
  }
  // Added last, so a folder file named default.safetensors takes the name and the root file is
  // dropped.
  if (has_default) keep(VoiceEntry{std::string(default_voice_name), default_path});
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> voice_file_name(std::string_view relative) {
  static constexpr std::string_view suffix = ".safetensors";
  // Only the first slash splits; a later one stays in the name and is refused below, so
  // "voices/a/b.safetensors" gives nothing.
  const std::size_t slash = relative.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view folder = relative.substr(0, slash);
  const std::string_view rest = relative.substr(slash + 1);
  // The size test keeps the subtraction below from going under zero; ends_with is on the whole
  // text, which ends exactly as rest does.
  if (rest.size() < suffix.size() || !relative.ends_with(suffix)) return std::nullopt;
  if (folder != "voices" && folder != "embeddings") return std::nullopt;
  const std::string_view name = rest.substr(0, rest.size() - suffix.size());
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{folder, name};
}

bool is_path_inside(std::string_view relative) noexcept {
  if (relative.empty() || relative.starts_with('/')) return false;
  // The explicit length of 3 keeps the NUL in the set, which a plain literal would end at.
  if (relative.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  std::size_t begin = 0;
  while (true) {
    // A missing slash gives npos, clamped to the size so the last part runs to the end; for
    // "a/../b" the parts are "a" and then "..", which returns false.
    const std::size_t end = std::min(relative.find('/', begin), relative.size());
    const std::string_view part = relative.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == relative.size()) return true;
    begin = end + 1;
  }
}

}  // namespace vtts::loader
