#pragma once
// Word rewriting: the text is cut into words at U+0020, the enabled passes are
// offered the words in a fixed order, and the outputs are joined again.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "preprocess/settings.hpp"

namespace vtts::preprocess::rewrite {

// The words from the current position to the end of the text (at least one).
using Words = std::span<const std::string_view>;

// A multi-word pass's hit: its text and how many words it consumed (>= 1).
struct MultiHit {
  std::string text;
  std::size_t consumed = 1;
};

using Fallback = std::function<std::string(std::string_view word)>;

std::string rewrite_text(std::string_view text, Lang lang, Rules rules, const Fallback& fallback);

// The first enabled single-word pass that takes the word, in bit order.
std::optional<std::string> rewrite_word(std::string_view word, Lang lang, Rules rules);

// The characters a pass treats as trailing punctuation: ! ? . : , ; and U+2026.
bool is_suffix_char(char32_t c) noexcept;

// (stem, trailing run of suffix characters); stem + suffix == word.
std::pair<std::string_view, std::string_view> split_suffix(std::string_view word) noexcept;

// The text when it is made only of suffix characters (the empty text qualifies).
std::optional<std::string_view> suffix(std::string_view text) noexcept;

// (first k digits, rest) with k = min(leading ASCII digits, max), when k >= min.
std::optional<std::pair<std::string_view, std::string_view>> digits(std::string_view text,
                                                                    std::size_t min,
                                                                    std::size_t max) noexcept;

// Non-empty and every byte an ASCII digit.
bool all_digits(std::string_view text) noexcept;

// Two ASCII bytes become "X-Y" (letters raised); "www"/"WWW" becomes "W-W-W".
std::string spell_short(std::string_view word);

}  // namespace vtts::preprocess::rewrite
