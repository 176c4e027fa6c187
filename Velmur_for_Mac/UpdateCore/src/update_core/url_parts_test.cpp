/*
 * Checks split_url on inputs where libcurl's own parse would answer differently, and on texts that
 * must not count as URLs.
 */
#include "update_core/url_parts.hpp"

#include <gtest/gtest.h>

namespace update_core {
namespace {

// The inputs where libcurl's own parse answers differently: the split keeps
// RFC 3986's answer, which the update policy relies on.
TEST(UrlParts, KeepsTheGenericSyntaxWhereLibcurlDiffers) {
  struct Case {
    std::string_view url;
    std::string_view scheme;
    std::optional<std::string> user, host, port, query, fragment;
    std::string_view path;
  } cases[] = {
      {"HTTPS://h/p", "HTTPS", {}, "h", {}, {}, {}, "/p"},
      {"https:///h/p", "https", {}, {}, {}, {}, {}, "/h/p"},
      {"https:/h/p", "https", {}, {}, {}, {}, {}, "/h/p"},
      {"https://h:/p", "https", {}, "h", "", {}, {}, "/p"},
      {"https://[::1]:/p", "https", {}, "[::1]", "", {}, {}, "/p"},
      {"https://h/p?#", "https", {}, "h", {}, "", "", "/p"},
      {"https://h", "https", {}, "h", {}, {}, {}, ""},
      {"https://h%2Ex/p", "https", {}, "h%2Ex", {}, {}, {}, "/p"},
      {"https://0x7f.1/p", "https", {}, "0x7f.1", {}, {}, {}, "/p"},
      {"https://@h:443/p", "https", "", "h", "443", {}, {}, "/p"},
  };
  // SCOPED_TRACE names the failing URL, and ASSERT_TRUE stops the case before an empty result is
  // dereferenced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = split_url(c.url);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->user, c.user);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->query, c.query);
    EXPECT_EQ(parts->fragment, c.fragment);
    EXPECT_EQ(parts->path, c.path);
  }
}

// Refused in turn for: no colon, an empty scheme, a scheme starting with a digit, a space, a bad
// escape, a port past 65535, a non-numeric port, an unclosed IPv6 bracket and unescaped braces.
TEST(UrlParts, RefusesWhatIsNoUrl) {
  for (std::string_view bad : {"no-scheme", ":x", "1x://h/", "https://h/a b", "https://h/%zz", "https://h:99999/",
                               "https://h:8a/", "https://[::1/", "https://h/{x}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(split_url(bad));
  }
}

}  // namespace
}  // namespace update_core
