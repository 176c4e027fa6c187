#pragma once
// English abbreviations of titles, ranks, months, weekdays and a few common
// words ("Capt." gives "Captain", "w/o" gives "without"), and the two-word
// rank "Lt Col". Other languages are left alone.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::abbreviations {

// (abbreviation, expansion), compared byte for byte.
std::span<const std::pair<std::string_view, std::string_view>> table() noexcept;

// "Lt" followed by a word whose stem is "Col": "Lieutenant Colonel" plus that
// word's trailing punctuation, consuming 2 words.
std::optional<MultiHit> ranks(Words words, Lang lang);

// The expansion of the word's stem, which takes one full stop of the
// trailing punctuation ("Dec." gives "December", "Dec.." gives "December.").
std::optional<std::string> abbreviations(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::abbreviations
