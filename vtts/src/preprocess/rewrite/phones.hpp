#pragma once
// Telephone numbers written as one word: international (+, calling code,
// number) in every language; national (leading 0) in the United Kingdom's,
// France's and Germany's formats for en, fr and de text.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::phones {

// The two- and three-digit calling codes, two-digit ones first, each part in
// ascending order. 1 and 7 are recognised by their first digit alone.
std::span<const std::string_view> calling_codes() noexcept;

// "+14155550100" reads "plus 1 4-1-5 5-5-5 zero-1-zero-zero" in English;
// trailing punctuation is kept.
std::optional<std::string> phones(std::string_view word, Lang lang);

// Cuts `digits` into groups of sizes[0], sizes[1], ... then default_size
// (the last group takes what is left). Spaced groups join their digits with
// "-" (and read 0 as "zero" in English); groups are joined with one space.
// A default_size of 0 puts everything after the listed sizes in one group.
std::string group(std::string_view digits, std::span<const std::size_t> sizes,
                  std::size_t default_size, bool spaced, Lang lang);

// group() with the United Kingdom's rule: 2+z, 4, 4 after a 2, else 3+z, 3, 4;
// then 4 (z is 1 when the digits begin with 0).
std::string uk(std::string_view digits, Lang lang);

// group() with Germany's rule: 2+z, 1, 1 after 15/16/17; 2+z after 30/40/69;
// else (or with fewer than two digits) 3+z; then 2.
std::string de(std::string_view digits, Lang lang);

}  // namespace vtts::preprocess::rewrite::phones
