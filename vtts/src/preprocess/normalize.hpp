#pragma once
// Character normalisation: a character pass (typographic quotes and dashes to
// ASCII, decorative symbols dropped, foreign accents removed, signs read aloud),
// word rewriting with spell_symbols as the fallback, and the final quote trims.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/settings.hpp"

namespace vtts::preprocess {

// The normalised text; never fails. Invalid UTF-8 reads as U+FFFD.
std::string normalize_text(std::string_view text, Lang lang, rewrite::Rules rules);

// The base letter of an accented letter the five languages do not write
// (ō -> o, ì -> i), or nothing (é, ñ, ü, ß, and everything below U+00CC).
std::optional<char32_t> unaccented(char32_t c) noexcept;

// Fallback for words no rewrite pass takes: "and/or" -> "and or",
// "a+b" -> "a plus b"; units ("km/h"), digits and one-letter pieces keep
// their slash. The resulting pieces are offered to rewrite_word once more.
std::string spell_symbols(std::string_view word, Lang lang, rewrite::Rules rules);

// Three-digit groups at the start of `rest` (the input after the current
// white space), each but the last followed by one white space: "234 567" -> 2,
// "234" -> 1, "2345" -> 0, "23 456" -> 0. Looks at most 64 characters ahead.
std::size_t thousands_groups(std::u32string_view rest) noexcept;

}  // namespace vtts::preprocess
