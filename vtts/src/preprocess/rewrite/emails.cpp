/*
 * Reads an e-mail address as spoken words. The local part may hold only ASCII letters, digits and
 * the separators -_.+. The domain must split, through detail::split_host, into at least two
 * labels, and the rest after them must pass suffix. Separators in the local part and hyphens in
 * domain labels become the language's words. The labels before the last are joined with the spoken
 * dot, and the last label goes through spell_short with the rest appended as written.
 */
#include "preprocess/rewrite/emails.hpp"

#include <fmt/format.h>

#include <vector>

#include "preprocess/rewrite/detail/labels.hpp"

namespace vtts::preprocess::rewrite::emails {
namespace {

// Also the set speak_pieces splits the local part on, so every allowed non-alphanumeric character
// gets a spoken name.
constexpr std::string_view local_separators = "-_.+";

bool is_local_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         local_separators.find(c) != std::string_view::npos;
}

// Appends the non-empty pieces of `text` between the characters of
// `separators`, and the spoken name of each separator in its place.
void speak_pieces(std::string_view text, std::string_view separators, Lang lang,
                  std::vector<std::string>& parts) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (separators.find(text[i]) == std::string_view::npos) continue;
    // Back-to-back separators add no empty piece: "a..b" yields a, dot, dot, b.
    if (i > start) parts.emplace_back(text.substr(start, i - start));
    parts.emplace_back(detail::symbol(lang, text[i]));
    start = i + 1;
  }
  // The piece after the last separator; a word ending in a separator adds nothing here.
  if (start < text.size()) parts.emplace_back(text.substr(start));
}

}  // namespace

std::optional<std::string> emails(std::string_view word, Lang lang) {
  std::size_t at = word.find('@');
  // at == 0 refuses an empty local part; find takes the first '@', so a second '@' stays inside
  // the domain.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view local = word.substr(0, at);
  for (char c : local)
    if (!is_local_char(c)) return std::nullopt;

  std::string_view domain = word.substr(at + 1);
  detail::Host host = detail::split_host(domain, detail::LabelChars::Ascii);
  // Two labels are the minimum because the last one is spoken apart from the rest: "a@com" is
  // refused.
  if (host.labels.size() < 2 || !suffix(host.rest)) return std::nullopt;

  std::vector<std::string> parts;
  speak_pieces(local, local_separators, lang, parts);
  parts.emplace_back(detail::symbol(lang, '@'));
  std::string_view dot = detail::symbol(lang, '.');
  // i + 1 < size stops before the last label: for labels example, co, uk this emits "example dot
  // co".
  for (std::size_t i = 0; i + 1 < host.labels.size(); ++i) {
    if (i > 0) parts.emplace_back(dot);
    speak_pieces(host.labels[i], "-", lang, parts);
  }
  // The dot before the last label, since the loop only puts dots between its own labels.
  parts.emplace_back(dot);
  return fmt::format("{} {}{}", detail::join(parts), spell_short(host.labels.back()), host.rest);
}

}  // namespace vtts::preprocess::rewrite::emails
