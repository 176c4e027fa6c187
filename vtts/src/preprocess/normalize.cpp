// Placeholder until character normalisation lands: words pass through rewriting only.
#include "preprocess/normalize.hpp"

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess {

std::optional<std::string_view> Lang::symbol(char32_t) const noexcept { return std::nullopt; }

std::optional<char32_t> unaccented(char32_t) noexcept { return std::nullopt; }

std::string spell_symbols(std::string_view word, Lang, rewrite::Rules) { return std::string(word); }

std::string normalize_text(std::string_view text, Lang lang, rewrite::Rules rules) {
  return rewrite::rewrite_text(text, lang, rules,
                               [&](std::string_view word) { return spell_symbols(word, lang, rules); });
}

}  // namespace vtts::preprocess
