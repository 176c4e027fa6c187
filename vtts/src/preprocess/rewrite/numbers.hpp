#pragma once
// Numbers: integers, decimals, negatives, ranges, digit runs and zero-led strings.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::numbers {

std::optional<std::string> numbers(std::string_view word, Lang lang);
std::optional<MultiHit> digit_run(Words words, Lang lang);
std::optional<MultiHit> ending_in(std::optional<std::string_view> previous, Words words, Lang lang);
// (spoken text, trailing suffix characters) of a written number.
std::optional<std::pair<std::string, std::string>> number_words(std::string_view word, Lang lang);
// Digit by digit.
std::string spell(std::string_view text, Lang lang);

}  // namespace vtts::preprocess::rewrite::numbers
