/*
 * Renders an Error in a debug form shaped like the platform's printed error object, with every
 * string quoted so that quotes, backslashes and control characters stay visible.
 */
#include "coreml/error.hpp"

#include <fmt/format.h>

namespace coreml {
namespace {

// Quoted like a debug-printed string: backslash and quote escaped, control characters as \u{..}.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// user_info is a std::map, so pairs print in ascending key order; an empty map prints as {}.
std::string Error::debug_string() const {
  std::string info = "{";
  bool first = true;
  for (const auto& [k, v] : user_info) {
    if (!first) info += ", ";
    first = false;
    info += quoted(k) + ": " + quoted(v);
  }
  info += "}";
  // Doubled braces are literal braces in fmt, not placeholders.
  return fmt::format("NSError {{ code: {}, localizedDescription: {}, domain: {}, userInfo: {}, .. }}", code,
                     quoted(description), quoted(domain), info);
}

}  // namespace coreml
