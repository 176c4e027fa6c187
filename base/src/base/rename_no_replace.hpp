#pragma once
#include <filesystem>
#include <system_error>

namespace base {

// Renames `from` to `to` unless something exists at `to` (then EEXIST or
// ENOTEMPTY): a folder written under a temporary name appears whole or not at
// all, and nothing that took the name meanwhile is replaced. Where the file
// system lacks RENAME_NOREPLACE, the name is taken first by means that never
// replace (a hard link for a file, an empty folder of our own for a folder).
[[nodiscard]] std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

namespace detail {
// The way without RENAME_NOREPLACE (tests call it directly).
[[nodiscard]] std::error_code rename_no_replace_without_flag(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);
}  // namespace detail

}  // namespace base
