#pragma once
// An absolute URL split into its components without resolving it against a
// base: the generic syntax of RFC 3986, ASCII only. Absent components are
// nothing; a present but empty one (a "?" with no query) is an empty text.
#include <optional>
#include <string>
#include <string_view>

namespace update_core {

struct UrlParts {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::string path;  // as written (percent-encoded)
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Nothing when the text is no URL: no scheme, a character outside printable
// ASCII or one that RFC 3986 never allows unescaped, a bad percent escape.
std::optional<UrlParts> split_url(std::string_view text);

// The path with its percent escapes decoded; nothing for a bad escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace update_core
