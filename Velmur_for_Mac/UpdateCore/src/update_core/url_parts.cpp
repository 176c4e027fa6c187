#include "update_core/url_parts.hpp"

#include <curl/curl.h>

#include <memory>

namespace update_core {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_allowed(char c) noexcept {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

bool is_scheme_char(char c, bool first) noexcept {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A libcurl URL part as written; nothing when it is absent (or empty).
std::optional<std::string> curl_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// user, password, host and port of a non-empty authority; false when libcurl
// refuses it (a port past 65535, a bad IPv6 literal, an empty host).
bool split_authority(std::string_view authority, UrlParts& parts) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return false;
  // The scheme only tells libcurl that an authority follows; the path that it
  // needs is ours to give.
  const std::string probe = "https://" + std::string(authority) + "/";
  if (curl_url_set(url.get(), CURLUPART_URL, probe.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  parts.user = curl_part(url.get(), CURLUPART_USER);
  parts.password = curl_part(url.get(), CURLUPART_PASSWORD);
  parts.port = curl_part(url.get(), CURLUPART_PORT);
  std::string_view host = authority.substr(authority.rfind('@') + 1);  // npos + 1 == 0
  const std::size_t close = host.starts_with('[') ? host.find(']') : 0;
  if (std::size_t c = host.find(':', close); c != std::string_view::npos) {
    if (!parts.port) parts.port = std::string();  // written but empty
    host = host.substr(0, c);
  }
  parts.host = std::string(host);
  return true;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The userinfo and port come from libcurl's URL API, the parser the transfers
// use. Hand rules remain where its parse differs from RFC 3986's generic
// syntax, which the update policy is written against:
// - it lower-cases the scheme ("HTTPS" must stay unlike "https"), finds a host
//   after one or three slashes ("https:///x" has no host here) and answers
//   "/" for an empty path: the scheme, authority, path, query and fragment
//   are split by hand;
// - it drops an empty port ("host:/"), query or fragment: a present but empty
//   one stays an empty text;
// - it decodes percent escapes in the host and rewrites numeric IPv4 forms:
//   the host is kept as written;
// - it accepts characters RFC 3986 never allows unescaped and bad percent
//   escapes in the path: both are refused.
std::optional<UrlParts> split_url(std::string_view text) {
  for (char c : text) {
    if (!is_allowed(c)) return std::nullopt;
  }
  UrlParts parts;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i], i == 0)) return std::nullopt;
  }
  parts.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!authority.empty() && !split_authority(authority, parts)) return std::nullopt;
  }
  if (!percent_decode(rest)) return std::nullopt;
  parts.path = std::string(rest);
  return parts;
}

}  // namespace update_core
