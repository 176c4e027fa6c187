/*
 * Table tests for the dashed-digit pass and its date helpers. Cases without a language hold no
 * underscore and are expected to give the same result in every language from all_langs. The other
 * two tests call day_month and looks_like_date directly, probing sign, size and range limits.
 */
#include "preprocess/rewrite/dashed_digits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace dd = vtts::preprocess::rewrite::dashed_digits;
using vtts::preprocess::all_langs;
using vtts::preprocess::Lang;

constexpr std::optional<std::string_view> nothing = std::nullopt;

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

TEST(DashedDigits, ResultTable) {
  struct Case {
    std::optional<Lang> lang;  // nullopt: any language
    std::string_view word;
    std::optional<std::string_view> want;
  } cases[] = {
      {Lang::En, "555-123-4567", "555 123 4 5 6 7"},
      {Lang::En, "555-123-4567.", "555 123 4 5 6 7."},
      {Lang::En, "12_34_56", "12 underscore 34 underscore 56"},
      {Lang::De, "12_34_56", "12 Unterstrich 34 Unterstrich 56"},
      {Lang::Es, "1_2-3", "1 guion bajo 2 3"},
      {std::nullopt, "1-2-3", "1 2 3"},
      {std::nullopt, "12-34-56", "12 34 56"},
      {std::nullopt, "2024-01-15", nothing},
      {std::nullopt, "15-01-2024", nothing},
      {std::nullopt, "01-15-24", nothing},
      {Lang::En, "2024_01_15", "2 0 2 4 underscore 01 underscore 15"},
      {std::nullopt, "123-4567", nothing},
      {std::nullopt, "1--2-3", nothing},
      {std::nullopt, "-12-34", nothing},
      {std::nullopt, "12-34-", nothing},
      {std::nullopt, "12-34-5a", nothing},
      // Beyond the table.
      {Lang::Fr, "1_2_3", "1 underscore 2 underscore 3"},
      {Lang::Pt, "1_2_3", "1 underscore 2 underscore 3"},
      {std::nullopt, "1-2-3-4", "1 2 3 4"},  // four parts are never a date
      {std::nullopt, "2024-13-13", "2 0 2 4 13 13"},
      {std::nullopt, "12-12-123", "12 12 123"},  // a 3-byte year is no date
      {std::nullopt, "1-1-2024", nothing},
      {std::nullopt, "12345-6-7", "1 2 3 4 5 6 7"},
      {std::nullopt, "1-2-3!?", "1 2 3!?"},
      {std::nullopt, "1-2-3\u2026", "1 2 3\u2026"},
      {std::nullopt, "1-2-\u0663", nothing},  // a non-ASCII digit
      {std::nullopt, "__", nothing},
      {std::nullopt, "", nothing},
  };
  for (const auto& c : cases) {
    // Every language by default; a case with a language narrows the list to that one.
    std::vector<Lang> langs(all_langs.begin(), all_langs.end());
    if (c.lang) langs = {*c.lang};
    for (Lang lang : langs) {
      SCOPED_TRACE(testing::Message() << lang.code() << " " << c.word);
      EXPECT_EQ(view(dd::dashed_digits(c.word, lang)), c.want);
    }
  }
}

// Values outside 1 to 31 or 1 to 12 in both orders fail, as do more than 2 bytes, a lone '+' or
// '-', a minus sign, an empty text and letters. A leading '+' and leading zeros are accepted.
TEST(DashedDigits, DayMonth) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"31", "12", true},  {"12", "31", true},  {"32", "1", false}, {"0", "5", false},
      {"13", "13", false}, {"12", "32", false}, {"5", "0", false},  {"123", "1", false},
      {"1", "123", false}, {"+5", "+6", true},  {"+", "5", false},  {"-", "5", false},
      {"-5", "6", false},  {"", "5", false},    {"05", "06", true}, {"1a", "2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    EXPECT_EQ(dd::day_month(c.a, c.b), c.want);
  }
}

// Three date shapes pass; "12-34-56" fails on its values and "15-01-202" on its 3-byte last part.
TEST(DashedDigits, LooksLikeDate) {
  EXPECT_TRUE(dd::looks_like_date({"2024", "01", "15"}));
  EXPECT_TRUE(dd::looks_like_date({"15", "01", "2024"}));
  EXPECT_TRUE(dd::looks_like_date({"01", "15", "24"}));
  EXPECT_FALSE(dd::looks_like_date({"12", "34", "56"}));
  EXPECT_FALSE(dd::looks_like_date({"1", "2", "3"}));
  EXPECT_FALSE(dd::looks_like_date({"15", "01", "202"}));
}

}  // namespace
