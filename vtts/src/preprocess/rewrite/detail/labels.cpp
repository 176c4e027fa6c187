/*
 * Helpers for reading host names. label_run measures a run of label characters, either ASCII bytes
 * or decoded Unicode characters. split_host uses it to peel off labels joined by full stops, and
 * join and symbol build the spoken output.
 */
#include "preprocess/rewrite/detail/labels.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "preprocess/symbol_words.hpp"

namespace vtts::preprocess::rewrite::detail {
namespace {

bool is_ascii_label_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::size_t label_run(std::string_view s, LabelChars chars) noexcept {
  if (chars == LabelChars::Ascii) {
    std::size_t n = 0;
    while (n < s.size() && is_ascii_label_char(s[n])) ++n;
    return n;
  }
  // Returns the byte offset of the first character that ends the run, so the result counts bytes
  // as the ASCII branch does.
  for (auto ch : base::utf8::chars(s)) {
    // Invalid bytes decode to U+FFFD, which is not alphanumeric: they end the run.
    if (ch.c != U'-' && !base::unicode::is_alphanumeric(ch.c)) return ch.offset;
  }
  return s.size();
}

Host split_host(std::string_view s, LabelChars chars) {
  Host host;
  std::size_t n = label_run(s, chars);
  if (n == 0) {
    host.rest = s;
    return host;
  }
  host.labels.push_back(s.substr(0, n));
  s.remove_prefix(n);
  // size() > 1 keeps a byte after the dot, so "a." leaves "." in rest. In "a..b" the label after
  // the first dot is empty, so the loop stops there.
  while (s.size() > 1 && s[0] == '.') {
    std::size_t m = label_run(s.substr(1), chars);
    if (m == 0) break;
    host.labels.push_back(s.substr(1, m));
    s.remove_prefix(1 + m);
  }
  host.rest = s;
  return host;
}

std::string join(const std::vector<std::string>& parts) {
  std::size_t total = 0;
  // One byte per part beyond its size covers the separating spaces with one to spare; no parts
  // give an empty string.
  for (const auto& p : parts) total += p.size() + 1;
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

// Empty when symbol_word has no word for c.
std::string_view symbol(Lang lang, char c) noexcept { return symbol_word(lang, c).value_or(""); }

}  // namespace vtts::preprocess::rewrite::detail
