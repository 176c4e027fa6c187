#pragma once
// Paths as messages show them. Linux paths are bytes: what is not UTF-8 shows
// as U+FFFD, so a message is always valid text.
#include <filesystem>
#include <string>

namespace vtts::detail {

// The display form: the path's text, invalid UTF-8 replaced.
std::string path_display(const std::filesystem::path& path);
// The display form in double quotes with backslash escapes: "voices/a \"b\"".
std::string path_quoted(const std::filesystem::path& path);

}  // namespace vtts::detail
