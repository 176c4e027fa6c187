#pragma once
// Amounts of money written with a currency symbol ($5, 5€, £1.50, R$20,
// $2.5bn, $5 million), spoken with the currency's name in the text's language.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::currency {

// A currency kind, one byte.
class Currency {
 public:
  enum Value : uint8_t { Dollar = 0, Euro = 1, Pound = 2, Yen = 3, Cent = 4, Real = 5 };
  static constexpr std::size_t count = 6;

  constexpr Currency(Value v) noexcept : value_(v) {}  // NOLINT: implicit, like Lang
  constexpr Value value() const noexcept { return value_; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: allows switch

  // (singular, plural) in `lang`: ("pound", "pounds"), ("livre", "livres").
  std::pair<std::string_view, std::string_view> name(Lang lang) const noexcept;

 private:
  Value value_;
};

// Single-word pass: "$5" gives "5 dollars", "$1.50" "1 dollar and 50 cents".
std::optional<std::string> currency(std::string_view word, Lang lang);

// Multi-word pass: an amount and a separate scale word ("$5 million");
// consumes 2 words.
std::optional<MultiHit> scaled(Words words, Lang lang);

// (kind, amount text without the symbol) when the text begins with $ € £ ¥ ¢
// (or R$ in Portuguese) or ends with one of the five.
std::optional<std::pair<Currency, std::string_view>> split_symbol(std::string_view text, Lang lang) noexcept;

// The amount read as a number, the scale word and the plural currency name
// ("5 million dollars", "2 millions de dollars"); nothing when the amount does
// not read or ends in punctuation.
std::optional<std::string> with_scale(std::string_view amount, std::string_view scale_word, Currency kind,
                                      Lang lang);

// The spoken amount and a currency name joined for the language ("1 million
// d'euros", "2 millions de dollars", "5 Euro").
std::string with_name(std::string_view text, std::string_view name, Lang lang);

}  // namespace vtts::preprocess::rewrite::currency
