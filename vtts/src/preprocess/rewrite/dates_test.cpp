/*
 * Checks the slash-date pass against a table, running each case in every language from all_langs
 * because dates ignores its language argument. Rows cover two- and three-number dates, trailing
 * punctuation, leading zeros and the digit-count limits of each number.
 */
#include "preprocess/rewrite/dates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace dt = vtts::preprocess::rewrite::dates;
using vtts::preprocess::all_langs;

constexpr std::optional<std::string_view> nothing = std::nullopt;

TEST(Dates, ResultTable) {
  struct Case {
    std::string_view word;
    std::optional<std::string_view> want;
  } cases[] = {
      {"12/25", "12-25"},
      {"12/25,", "12-25,"},
      {"12/25/2024", "12-25 2024"},
      {"1/2/24", "1-2 24"},
      {"99/99", "99-99"},
      {"12/25/2", nothing},
      {"12/25/20245", nothing},
      {"123/4", nothing},
      {"12/345", nothing},
      {"12/25/", nothing},
      {"12/ab", nothing},
      // Beyond the table.
      {"01/02/003", "01-02 003"},  // leading zeros kept as written
      {"1/2/2024.", "1-2 2024."},
      {"1/2/24/", nothing},
      {"1/2x", nothing},
      {"1/", nothing},
      {"/1", nothing},
      {"1//2", nothing},
      {"1/2/ab", nothing},
      {"", nothing},
      {"1/2\u2026", "1-2\u2026"},
  };
  for (const auto& c : cases) {
    for (auto lang : all_langs) {
      SCOPED_TRACE(testing::Message() << lang.code() << " " << c.word);
      auto got = dt::dates(c.word, lang);
      // The result is turned into an optional view to compare with the table; a nullopt want means
      // the word is not rewritten.
      EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, c.want);
    }
  }
}

}  // namespace
