#pragma once
// Copies and writes that report the system's own cause: a full disk is "No
// space left on device", not the "Input/output error" that std::filesystem's
// copies report for any short write, nor a stream's bare failure.
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace platform::file_copy {

struct CopyFailure {
  std::filesystem::path from, to;  // the pair whose copy failed
  std::error_code code;
  // Whether it failed at `to` (creating or writing it) rather than at `from`.
  bool is_at_destination = false;
  const std::filesystem::path& at() const { return is_at_destination ? to : from; }
};

// Writes from's bytes to the new file to, created with from's permission bits;
// fails with EEXIST, touching nothing, when anything (a link too) is there.
[[nodiscard]] std::expected<void, CopyFailure> copy_regular_file(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);

// Copies the folder from into the new folder to, following symbolic links as
// std::filesystem::copy with copy_options::recursive does. What was copied
// before a failure stays.
[[nodiscard]] std::expected<void, CopyFailure> copy_folder(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

// Writes bytes to the new file `to`, created with mode 0666 less the umask;
// EEXIST, touching nothing, when anything (a link too) is there. The cause
// when it fails, nothing otherwise.
[[nodiscard]] std::error_code write_file(const std::filesystem::path& to, std::span<const std::byte> bytes);

}  // namespace platform::file_copy
