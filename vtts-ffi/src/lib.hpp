#pragma once
// The text conversions behind the exported C functions (vtts.h).
#include <string>
#include <string_view>
#include <vector>

namespace vtts_ffi {

// Each name's bytes and a NUL, then one more NUL: the list ends with two NUL
// bytes and an empty list is a single NUL. Nothing is escaped.
[[nodiscard]] std::string nul_separated(const std::vector<std::string>& names);

// A message as a C string: every NUL byte becomes a space, and one NUL ends it.
[[nodiscard]] std::string c_string(std::string_view message);

// `name` as a quoted string literal for messages: in double quotes; a
// backslash before " and itself; \n, \r, \t and \0 for those four; \u{hex}
// for every other character that does not print (controls, format
// characters, separators other than the space, unassigned code points).
[[nodiscard]] std::string quoted(std::string_view name);

// A NUL-terminated argument as UTF-8, each invalid sequence read as U+FFFD.
[[nodiscard]] std::string from_c(const char* text);

}  // namespace vtts_ffi
