/*
 * Reads a web address as a single word. An optional http or https scheme is spelled out, followed
 * by the words for its colon and slashes. The host is split into labels, a path of labels and
 * slashes may follow, and only punctuation may trail. The word is taken only when the host has at
 * least two labels and the last is a known top-level domain. A last label that mixes upper and
 * lower case is also accepted only with a scheme or a leading www label. speak turns each label
 * and the path into parts, which are joined and then given the trailing punctuation.
 */
#include "preprocess/rewrite/urls.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "preprocess/rewrite/detail/labels.hpp"
#include "preprocess/rewrite/tlds.hpp"

namespace vtts::preprocess::rewrite::urls {
namespace {

struct Scheme {
  std::string_view prefix;  // compared byte for byte: "HTTP://" is no scheme
  std::string_view spelled;
};
constexpr Scheme schemes[] = {
    {"https://", "H-T-T-P-S"},
    {"http://", "H-T-T-P"},
};

// True when the label holds both an upper-case and a lower-case character, whether ASCII or from
// another script.
bool mixes_case(std::string_view label) noexcept {
  bool upper = false;
  bool lower = false;
  for (auto ch : base::utf8::chars(label)) {
    upper = upper || (ch.c >= U'A' && ch.c <= U'Z') || base::unicode::is_uppercase(ch.c);
    lower = lower || (ch.c >= U'a' && ch.c <= U'z') || base::unicode::is_lowercase(ch.c);
  }
  return upper && lower;
}

// Exactly three bytes, each w or W, in any mix of case.
bool is_www(std::string_view label) noexcept {
  if (label.size() != 3) return false;
  for (char c : label)
    if (c != 'w' && c != 'W') return false;
  return true;
}

}  // namespace

// Cuts the piece at hyphens, slashes and digits. Each stretch between them is spelled by
// spell_short, each hyphen or slash becomes the language's word for it, and each digit is its own
// part. For example, "ab-1" gives "A-B", the hyphen word, and "1".
void speak(std::string_view piece, Lang lang, std::vector<std::string>& parts) {
  // Hyphens, slashes and digits are single bytes that never occur inside a
  // multi-byte character, so walking bytes keeps characters whole.
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) parts.push_back(spell_short(piece.substr(start, end - start)));
  };
  for (std::size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (c == '-' || c == '/') {
      flush(i);
      parts.emplace_back(detail::symbol(lang, c));
    } else if (c >= '0' && c <= '9') {
      flush(i);
      parts.emplace_back(1, c);
    } else {
      continue;
    }
    // The next stretch starts just after the separator or digit that was emitted.
    start = i + 1;
  }
  flush(piece.size());
}

std::optional<std::string> urls(std::string_view word, Lang lang) {
  if (word.empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = word;
  bool has_scheme = false;
  for (const auto& scheme : schemes) {
    if (!rest.starts_with(scheme.prefix)) continue;
    parts.emplace_back(scheme.spelled);
    parts.emplace_back(detail::symbol(lang, ':'));
    parts.emplace_back(detail::symbol(lang, '/'));
    parts.emplace_back(detail::symbol(lang, '/'));
    rest.remove_prefix(scheme.prefix.size());
    has_scheme = true;
    break;
  }
  // A scheme with nothing after it, or an empty word, is declined.
  if (rest.empty()) return std::nullopt;

  detail::Host host = detail::split_host(rest, detail::LabelChars::Unicode);
  if (host.labels.size() < 2) return std::nullopt;
  std::string_view after = host.rest;
  std::size_t path_bytes = 0;
  // Alternates label runs and slashes, stopping only when a run is empty and no slash follows. For
  // example, "a//b" goes through both slashes: the empty run between them is followed by a slash.
  while (true) {
    std::size_t run = detail::label_run(after.substr(path_bytes), detail::LabelChars::Unicode);
    path_bytes += run;
    if (path_bytes < after.size() && after[path_bytes] == '/') {
      ++path_bytes;
    } else if (run == 0) {
      break;
    }
  }
  std::string_view path = after.substr(0, path_bytes);
  std::string_view tail = after.substr(path_bytes);
  // Anything after the path other than punctuation, such as a query "?q=1", declines the word.
  if (!suffix(tail)) return std::nullopt;

  std::string_view last = host.labels.back();
  if (!tlds::is_tld(last)) return std::nullopt;
  if (mixes_case(last) && !has_scheme && !is_www(host.labels.front())) return std::nullopt;

  speak(host.labels.front(), lang, parts);
  for (std::size_t i = 1; i < host.labels.size(); ++i) {
    parts.emplace_back(detail::symbol(lang, '.'));
    speak(host.labels[i], lang, parts);
  }
  if (!path.empty()) speak(path, lang, parts);
  std::string out = detail::join(parts);
  // The trailing punctuation is appended to the joined text unchanged, with no space before it.
  out += tail;
  return out;
}

}  // namespace vtts::preprocess::rewrite::urls
