/*
 * Table tests for the currency rewrite passes. The single-word pass is checked for symbols in
 * front of or behind the amount, a leading minus, cents, digit grouping, decimal points and short
 * scale suffixes in five languages. The two-word pass is checked for an amount followed by a scale
 * word, split_symbol for the symbol and amount text it finds, and with_name for how each language
 * joins the spoken amount and the currency name.
 */
#include "preprocess/rewrite/currency.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace cur = vtts::preprocess::rewrite::currency;
using cur::Currency;
using vtts::preprocess::Lang;

// The nullopt want written in the tables for words that a pass leaves alone.
constexpr std::optional<std::string_view> nothing = std::nullopt;

// Turns a pass's owned result into a view so it compares with the table's views. The view points
// into s, so s must outlive the comparison; in the loop below, the temporary result lasts until
// the comparison is done.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Each row gives the language, one input word and the expected text. The rows show symbols on
// either side and a leading minus. Cents appear only after two decimal digits and well-formed
// thousands groups, otherwise the amount is read with "point". They also cover scale suffixes such
// as m, bn and k, and the French, Spanish and Portuguese scale wording with de or d'.
TEST(Currency, ResultTable) {
  struct Case {
    Lang lang;
    std::string_view word;
    std::optional<std::string_view> want;
  } cases[] = {
      {Lang::En, "$5", "5 dollars"},
      {Lang::En, "$1", "1 dollars"},
      {Lang::En, "5$", "5 dollars"},
      {Lang::En, "$5.", "5 dollars."},
      {Lang::En, "-$5", "minus 5 dollars"},
      {Lang::En, "$1.50", "1 dollar and 50 cents"},
      {Lang::En, "$5.05", "5 dollars and 5 cents"},
      {Lang::En, "$0.99", "99 cents"},
      {Lang::En, "$0.01", "1 cents"},
      {Lang::En, "$3.00", "3 dollars"},
      {Lang::En, "$1,000.50", "1 thousand dollars and 50 cents"},
      {Lang::En, "$1,000", "1 thousand dollars"},
      {Lang::En, "$5.5", "5 point 5 dollars"},
      {Lang::En, "$5m", "5 million dollars"},
      {Lang::En, "$2.5bn", "2 point 5 billion dollars"},
      {Lang::En, "\u00a31bn", "1 billion pounds"},
      {Lang::En, "$5x", nothing},
      {Lang::En, "50\u00a2", "50 cents"},
      {Lang::En, "1\u00a2", "1 cent"},
      {Lang::En, "\u00a51000", "1 thousand yen"},
      {Lang::Fr, "5,50\u20ac", "5 euros et 50 centimes"},
      {Lang::Fr, "5,50$", "5 dollars et 50 cents"},
      {Lang::Fr, "1000000\u20ac", "1 million d'euros"},
      {Lang::Fr, "2000000$", "2 millions de dollars"},
      {Lang::Fr, "1000\u20ac", "mille euros"},
      {Lang::Fr, "5m\u20ac", nothing},
      {Lang::De, "5,50\u20ac", "5 Komma 50 Euro"},
      {Lang::De, "1000000\u20ac", "eine Million Euro"},
      {Lang::Es, "1\u20ac", "1 euros"},
      {Lang::Es, "2000000000$", "2 mil millones de dólares"},
      {Lang::Pt, "R$20", "20 reais"},
      {Lang::Pt, "R$1000000", "1 milhão de reais"},
      {Lang::En, "R$20", nothing},
      {Lang::En, "$", nothing},
      // Beyond the table: the other symbols, languages and shapes.
      {Lang::En, "$1.00", "1 dollar"},
      {Lang::En, "$0.00", "0 dollars"},
      {Lang::En, "\u00a31.01!", "1 pound and 1 cents!"},
      {Lang::En, "$12,34.50", "1 thousand 234 point 50 dollars"},  // groups not of 3: no cents
      {Lang::En, "$1,234,567.89", "1 million 234 thousand 567 dollars and 89 cents"},
      {Lang::En, "$5.123", "5 point 123 dollars"},
      {Lang::En, "5.\u20ac", "5 euros"},  // the amount's own full stop is dropped
      {Lang::En, "$3k,", "3 thousand dollars,"},
      {Lang::En, "$7 thousand", nothing},  // not one word
      {Lang::En, "$10thousand", "10 thousand dollars"},
      {Lang::En, "$1.5K", "1 point 5 thousand dollars"},
      {Lang::En, "$m", nothing},
      {Lang::En, "$x5m", nothing},
      {Lang::En, "-\u20ac3", "minus 3 euros"},
      {Lang::En, "-$", nothing},
      {Lang::En, "-", nothing},
      {Lang::Pt, "-R$5", "menos 5 reais"},
      {Lang::Pt, "-R$", nothing},
      {Lang::Fr, "1,00\u20ac", "1 euro"},
      {Lang::Fr, "0,50\u20ac", "50 centimes"},
      {Lang::Fr, "1\u00a3", "1 livres"},
      {Lang::Fr, "2\u00a5", "2 yens"},
      {Lang::De, "5\u00a3", "5 Pfund"},
      {Lang::Es, "5\u00a5", "5 yenes"},
      {Lang::Pt, "5\u00a5", "5 ienes"},
      {Lang::Pt, "1\u00a2", "1 centavo"},
      {Lang::Pt, "1000000000\u20ac", "1 bilhão de euros"},
      {Lang::Es, "1000000$", "1 millón de dólares"},
      {Lang::Fr, "1000000000\u00a3", "1 milliard de livres"},
  };
  // SCOPED_TRACE adds the language code and word to any failure in this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lang.code() << " " << c.word);
    EXPECT_EQ(view(cur::currency(c.word, c.lang)), c.want);
  }
}

// Rows for the two-word pass: a currency word, then a scale word. The scale word is matched
// exactly against the language's own words, with mi and bi only in Portuguese. A comma after the
// amount, or a bare number with no symbol, gives nothing.
TEST(CurrencyScaled, ResultTable) {
  struct Case {
    Lang lang;
    std::vector<std::string_view> words;
    std::optional<std::string_view> want;
  } cases[] = {
      {Lang::En, {"$5", "million"}, "5 million dollars"},
      {Lang::En, {"$5", "million."}, "5 million dollars."},
      {Lang::En, {"$5", "bn"}, nothing},
      {Lang::Fr, {"5$", "millions"}, "5 millions de dollars"},
      {Lang::Es, {"\u20ac1", "millón"}, "1 millón de euros"},
      {Lang::Pt, {"R$5", "mi"}, "5 milhões de reais"},
      {Lang::Pt, {"R$1", "bi"}, "1 bilhão de reais"},
      {Lang::En, {"$5,", "million"}, nothing},
      // Beyond the table.
      {Lang::En, {"$1", "billion", "more"}, "1 billion dollars"},
      {Lang::En, {"$5", "Million"}, nothing},  // compared exactly
      {Lang::De, {"5\u20ac", "Milliarden"}, "5 Milliarden Euro"},
      {Lang::Fr, {"3\u20ac", "milliards"}, "3 milliards d'euros"},
      {Lang::Fr, {"3\u20ac", "mille"}, "3 mille euros"},
      {Lang::Pt, {"R$2", "bilhões!"}, "2 bilhões de reais!"},
      {Lang::Es, {"5$", "mi"}, nothing},  // the short forms are Portuguese
      {Lang::En, {"$x", "million"}, nothing},
      {Lang::En, {"5", "million"}, nothing},
      {Lang::En, {"$5"}, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lang.code() << " " << c.words[0]);
    auto hit = cur::scaled(c.words, c.lang);
    if (!c.want) {
      // gtest evaluates the streamed message only when the expectation fails, so hit->text is read
      // only when hit holds a value.
      EXPECT_FALSE(hit) << hit->text;
      continue;
    }
    // ASSERT_TRUE returns from the whole test on failure, skipping the remaining rows.
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->text, *c.want);
    // Two words are consumed even when a third follows.
    EXPECT_EQ(hit->consumed, 2u);
  }
}

// Rows for split_symbol; a nullopt kind means no symbol was found, and the amount is then not
// checked. The front is tested first, so "$5$" keeps the back symbol in the amount. Outside
// Portuguese, "R$" is read as a trailing dollar after "R".
TEST(CurrencySplitSymbol, FrontEndAndPortugueseReal) {
  struct Case {
    Lang lang;
    std::string_view text;
    std::optional<Currency::Value> kind;
    std::string_view amount;
  } cases[] = {
      {Lang::En, "$5", Currency::Dollar, "5"},
      {Lang::En, "5\u20ac", Currency::Euro, "5"},
      {Lang::En, "\u00a3", Currency::Pound, ""},
      {Lang::En, "\u00a5x", Currency::Yen, "x"},
      {Lang::En, "x\u00a2", Currency::Cent, "x"},
      {Lang::Pt, "R$9", Currency::Real, "9"},
      {Lang::Pt, "R$", Currency::Real, ""},
      {Lang::Fr, "R$9", std::nullopt, ""},
      {Lang::Fr, "R$", Currency::Dollar, "R"},
      {Lang::En, "$5$", Currency::Dollar, "5$"},
      {Lang::En, "", std::nullopt, ""},
      {Lang::En, "5", std::nullopt, ""},
      {Lang::En, "\xe2\x82", std::nullopt, ""},  // a truncated euro sign
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = cur::split_symbol(c.text, c.lang);
    // Presence must match before the kind and amount are read, so the test stops on a mismatch.
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first.value(), *c.kind);
    EXPECT_EQ(got->second, c.amount);
  }
}

// Rows for with_name: English and German place the name straight after the amount. In the French,
// Spanish and Portuguese rows, a million-word takes de, elided to d' before a lower-case vowel
// including é, while mille or mil takes the name directly.
TEST(CurrencyWithName, DeAndElision) {
  struct Case {
    Lang lang;
    std::string_view text, name, want;
  } cases[] = {
      {Lang::En, "1 million", "dollars", "1 million dollars"},
      {Lang::De, "eine Million", "Euro", "eine Million Euro"},
      {Lang::Fr, "2 millions", "dollars", "2 millions de dollars"},
      {Lang::Fr, "1 milliard", "euros", "1 milliard d'euros"},
      {Lang::Fr, "1 milliard", "\u00e9cus", "1 milliard d'\u00e9cus"},
      {Lang::Fr, "1 milliard", "Euros", "1 milliard de Euros"},  // only lower-case vowels elide
      {Lang::Fr, "mille", "euros", "mille euros"},
      {Lang::Es, "2 millones", "euros", "2 millones de euros"},
      {Lang::Pt, "3 milhões", "euros", "3 milhões de euros"},
      {Lang::Pt, "3 mil", "euros", "3 mil euros"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cur::with_name(c.text, c.name, c.lang), c.want);
  }
}

}  // namespace
