#pragma once
#include <filesystem>
#include <system_error>

namespace base {

// Renames `from` to `to` unless something exists at `to` (then EEXIST or
// ENOTEMPTY): a folder written under a temporary name appears whole or not at
// all, and nothing that took the name meanwhile is replaced. Where the file
// system lacks RENAME_NOREPLACE, a plain rename still replaces no more than an
// empty folder.
[[nodiscard]] std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace base
