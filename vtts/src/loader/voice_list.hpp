#pragma once
// Voice lists: JSON lines, one voice per line, {"name": ..., "filename": ...}
// or ["name", "filename"], the file named relative to the list's folder.
//
//   {"name": "alice", "filename": "voices/alice.safetensors"}
//
// Blank lines are skipped but counted; the first bad line fails the whole list
// with "{list}:{line}: {fault}".
#include <filesystem>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "loader/voice_folders.hpp"

namespace vtts::loader {

// The (name, list folder / filename) pairs of the list at `path`, in line
// order; names may repeat. No voice file is opened. A file that cannot be read
// as UTF-8 is the `Io` error alone; a bad line is `InvalidData`.
[[nodiscard]] Result<std::vector<VoiceEntry>> read_voice_catalog(const std::filesystem::path& path);

// read_voice_catalog's reading of a list's text, once loaded; `path` is the
// list's path, for its folder and for messages.
[[nodiscard]] Result<std::vector<VoiceEntry>> parse_voice_catalog(std::string_view text,
                                                                  const std::filesystem::path& path);

}  // namespace vtts::loader
