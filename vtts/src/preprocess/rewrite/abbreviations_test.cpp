/*
 * Tests the English abbreviation pass. They check that the table holds 54 distinct keys, that each
 * key expands through abbreviations(), and how exact-case lookups behave with trailing
 * punctuation. They also check the two-word "Lt Col" rank, which always consumes 2 words. Other
 * languages get nothing from either function.
 */
#include "preprocess/rewrite/abbreviations.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace rw = vtts::preprocess::rewrite;
using vtts::preprocess::Lang;

TEST(Abbreviations, TableHoldsEveryPairOnce) {
  auto table = rw::abbreviations::table();
  EXPECT_EQ(table.size(), 54U);
  // Every pair of keys is compared, because the lookup returns the first matching row and a
  // duplicate key would never be reached.
  for (std::size_t i = 0; i < table.size(); ++i)
    for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].first, table[j].first);
  // Every entry expands through the pass.
  for (const auto& [abbreviation, expansion] : table) {
    SCOPED_TRACE(abbreviation);
    // Feeding each key back checks the full-stop handling: "Dec." splits into "Dec" and ".", and
    // the stop is joined back to the stem before the lookup.
    EXPECT_EQ(rw::abbreviations::abbreviations(abbreviation, Lang::En), std::string(expansion));
  }
}

TEST(Abbreviations, ExpandsEnglishWordsExactly) {
  struct Case {
    Lang lang;
    std::string_view word;
    std::optional<std::string_view> want;
  } cases[] = {
      {Lang::En, "Capt.", "Captain"},
      {Lang::En, "Capt", std::nullopt},  // the table holds Capt. only
      {Lang::En, "Sgt,", "Sergeant,"},
      {Lang::En, "Dec.", "December"},
      {Lang::En, "Dec..", "December."},
      {Lang::En, "Dec.!", "December!"},
      {Lang::En, "approx.,", "approximately,"},
      {Lang::En, "w/o", "without"},
      {Lang::En, "W/o?", "Without?"},
      {Lang::En, "Lt", "Lieutenant"},
      {Lang::En, "Lt.", "Lieutenant"},
      {Lang::En, "DEC.", std::nullopt},  // case is exact
      {Lang::En, "Dec", std::nullopt},
      {Lang::En, ".", std::nullopt},
      {Lang::En, "", std::nullopt},
      {Lang::Fr, "Dec.", std::nullopt},
      {Lang::De, "Capt.", std::nullopt},
      {Lang::Es, "w/o", std::nullopt},
      {Lang::Pt, "Sgt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.word << " (" << c.lang.code() << ")");
    auto got = rw::abbreviations::abbreviations(c.word, c.lang);
    EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
  }
}

TEST(Ranks, ReadsLtColAsOneRank) {
  struct Case {
    Lang lang;
    std::vector<std::string_view> words;
    std::optional<std::string_view> want;  // always 2 words consumed on a hit
  } cases[] = {
      {Lang::En, {"Lt", "Col"}, "Lieutenant Colonel"},
      {Lang::En, {"Lt", "Col.", "Smith"}, "Lieutenant Colonel."},
      {Lang::En, {"Lt", "Col,"}, "Lieutenant Colonel,"},
      {Lang::En, {"Lt.", "Col."}, std::nullopt},  // expanded word by word instead
      {Lang::En, {"Lt", "Colonel"}, std::nullopt},
      {Lang::En, {"Lt", "col"}, std::nullopt},
      {Lang::En, {"Lt"}, std::nullopt},
      {Lang::En, {"Lt,", "Col"}, std::nullopt},
      {Lang::Fr, {"Lt", "Col"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace prints only the first word because a vector of views cannot be streamed as a
    // whole.
    SCOPED_TRACE(testing::Message() << c.words.size() << " words, first " << c.words[0]);
    auto got = rw::abbreviations::ranks(c.words, c.lang);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->text, *c.want);
      EXPECT_EQ(got->consumed, 2U);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

}  // namespace
