#pragma once
// Voice folders: a voice is named after its file's stem. A checkpoint keeps
// its voice files in `voices` and `embeddings` and may hold one more at its
// root, "default-voice.safetensors" (the voice "default").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vtts::loader {

// A named voice file. `path` is the listed folder joined with the file name,
// as listed: not made absolute, links not resolved.
struct VoiceEntry {
  std::string name;
  std::filesystem::path path;

  friend bool operator==(const VoiceEntry&, const VoiceEntry&) = default;
};

inline constexpr std::string_view voice_file_extension = "safetensors";
inline constexpr std::string_view default_voice_file = "default-voice.safetensors";
inline constexpr std::string_view default_voice_name = "default";

// The entries of `folder` whose extension is exactly "safetensors", named by
// their stem, sorted by name bytes. Stems that are not UTF-8 and unreadable
// entries are left out; a folder that cannot be listed gives none. The kind
// of entry is not looked at (a sub-folder x.safetensors is the voice x).
[[nodiscard]] std::vector<VoiceEntry> voices_in(const std::filesystem::path& folder);

// The voices of a checkpoint: `voices` (sorted), then the `embeddings` voices
// whose names are not taken yet (sorted), then "default" for a regular
// default-voice.safetensors unless a folder voice already has that name.
[[nodiscard]] std::vector<VoiceEntry> checkpoint_voices(const std::filesystem::path& root);

// (folder, voice name) for "voices/NAME.safetensors" or
// "embeddings/NAME.safetensors" with a non-empty NAME free of "/"; both views
// into `relative`.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> voice_file_name(std::string_view relative);

// Whether `relative`, joined to a base folder, stays inside it: non-empty, no
// ":", "\" or NUL (the system would cut the path there), not starting with
// "/", and no "/"-separated part empty, "." or "..". Textual only: links are
// not resolved, so the caller's base folder is trusted.
[[nodiscard]] bool is_path_inside(std::string_view relative) noexcept;

}  // namespace vtts::loader
