#pragma once
// Character normalisation: the character pass, word rewriting with
// spell_symbols as the fallback, and the final quote trims.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/settings.hpp"

namespace vtts::preprocess {

// The normalised text; never fails.
std::string normalize_text(std::string_view text, Lang lang, rewrite::Rules rules);

// The base letter of an accented letter the five languages do not write, or nothing.
std::optional<char32_t> unaccented(char32_t c) noexcept;

// Fallback for words no rewrite pass takes: splits at slashes, plus and at signs.
std::string spell_symbols(std::string_view word, Lang lang, rewrite::Rules rules);

}  // namespace vtts::preprocess
