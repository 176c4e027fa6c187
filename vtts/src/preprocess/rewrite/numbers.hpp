#pragma once
// Numbers: integers of four digits and more with scale words, decimals,
// negatives, ranges, digit runs and zero-led strings. Numbers below 1000 and
// the years 1900 to 2099 stay as digits.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::numbers {

// Single-word pass: a written number, range, zero-led string or a number
// joined to a word by a hyphen. A number that needs no change is still a hit
// ("25" gives "25"), so no later pass sees it.
std::optional<std::string> numbers(std::string_view word, Lang lang);

// Multi-word pass: digit groups written as separate words ("0171 234 5678"),
// spelled digit by digit and joined with ", ".
std::optional<MultiHit> digit_run(Words words, Lang lang);

// digit_run's result, and on a miss how many starts from this one on are
// misses too. After a rejected list of years (1999 2000 2001 ...) every later
// start inside the list is rejected as well, so the dispatch skips them rather
// than rescanning the list from each (quadratic in the list's length).
struct DigitRunScan {
  std::optional<MultiHit> hit;
  std::size_t rejected_starts = 1;  // >= 1; meaningful when hit is empty
};
DigitRunScan scan_digit_run(Words words, Lang lang);

// Multi-word pass: "in -4321" after an output of ends/ended/ending; consumes 2.
std::optional<MultiHit> ending_in(std::optional<std::string_view> previous, Words words, Lang lang);

// A read number: its spoken text and the trailing suffix characters after it.
struct Spoken {
  std::string text;
  std::string suffix;
  bool operator==(const Spoken&) const = default;
};

// The spoken text of a written number ("1,234.56" gives "1 thousand 234 point
// 56" in English), or nothing when the word is not a number this reads (values
// above 999,999,999,999 included).
std::optional<Spoken> number_words(std::string_view word, Lang lang);

// Digit by digit: digits become digit words, hyphens are dropped, any other
// character stays; items are joined with one space ("0-12A" gives "zero one two A").
std::string spell(std::string_view text, Lang lang);

}  // namespace vtts::preprocess::rewrite::numbers
