#pragma once
// The model store's copies, with the system's own cause on failure: a full
// disk is "No space left on device", not the library's generic "Input/output
// error" (std::filesystem::copy reports that for any failed write).
#include <filesystem>

namespace velmur_tts {

// Writes from's bytes to to (created with from's permission bits, or truncated
// when it exists). Throws std::filesystem::filesystem_error naming the file
// and the cause.
void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the folder from into the new folder to, following symbolic links as
// std::filesystem::copy with copy_options::recursive does. Throws
// std::filesystem::filesystem_error; what was copied so far stays.
void copyFolder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmur_tts
