/*
 * Tests the emphasis pass with a table of mostly English words. The table covers runs of two and
 * of three or more, letters outside the elongation set, case, trailing punctuation, short stems,
 * non-letters and non-ASCII letters. It also includes French and German words, which are never
 * changed.
 */
#include "preprocess/rewrite/elongations.hpp"

#include <gtest/gtest.h>

namespace {

namespace rw = vtts::preprocess::rewrite;
using vtts::preprocess::Lang;

TEST(Elongations, CollapsesRunsOfThreeOrMoreVowelLikeLetters) {
  struct Case {
    Lang lang;
    std::string_view word;
    std::optional<std::string_view> want;
  } cases[] = {
      {Lang::En, "sooo", "so"},
      {Lang::En, "sooo!!", "so!!"},
      {Lang::En, "whyyy", "why"},
      {Lang::En, "heeeyyy", "hey"},
      {Lang::En, "goood", "god"},
      {Lang::En, "shhhh", "sh"},
      {Lang::En, "wwwow", "wow"},
      {Lang::En, "soooo\u2026", "so\u2026"},
      {Lang::En, "sooop", "sop"},
      {Lang::En, "aaab", "ab"},
      {Lang::En, "sooo.", "so."},
      {Lang::En, "soo", std::nullopt},   // a run of two
      {Lang::En, "hmmmm", std::nullopt},  // m is not an elongation letter
      {Lang::En, "yesss", std::nullopt},
      {Lang::En, "SOOO", std::nullopt},  // capitals
      {Lang::En, "sOOO", "sO"},
      {Lang::En, "NOoo", std::nullopt},  // O and o are different characters
      {Lang::En, "sooo's", std::nullopt},
      {Lang::En, "ooo", "o"},
      {Lang::En, "oo", std::nullopt},     // stem shorter than 3
      {Lang::En, "!!!", std::nullopt},
      {Lang::En, "", std::nullopt},
      {Lang::En, "s\u00f6\u00f6\u00f6", std::nullopt},  // not ASCII
      {Lang::Fr, "sooo", std::nullopt},
      {Lang::De, "jaaa", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.word << " (" << c.lang.code() << ")");
    auto got = rw::elongations::elongations(c.word, c.lang);
    // The want view is turned into an owning string so it compares with the pass's optional
    // string; a nullopt want means the word stays as it is.
    EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
  }
}

}  // namespace
