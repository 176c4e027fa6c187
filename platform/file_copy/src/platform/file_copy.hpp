#pragma once
// Copies that report the system's own cause: a full disk is "No space left on
// device", not the "Input/output error" that std::filesystem's copies report
// for any short write.
#include <expected>
#include <filesystem>
#include <system_error>

namespace platform::file_copy {

struct CopyFailure {
  std::filesystem::path from, to;  // the pair whose copy failed
  std::error_code code;
};

// Writes from's bytes to to (created with from's permission bits, or
// truncated when it exists).
[[nodiscard]] std::expected<void, CopyFailure> copy_regular_file(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);

// Copies the folder from into the new folder to, following symbolic links as
// std::filesystem::copy with copy_options::recursive does. What was copied
// before a failure stays.
[[nodiscard]] std::expected<void, CopyFailure> copy_folder(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

}  // namespace platform::file_copy
