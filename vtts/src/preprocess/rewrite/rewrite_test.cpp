/*
 * Tests the dispatch's split and join through the fallback, and the shared helpers for trailing
 * punctuation, leading digits, digit checks and short spellings. Each test is table-driven, with
 * SCOPED_TRACE naming the failing input.
 */
#include "preprocess/rewrite/rewrite.hpp"

#include <gtest/gtest.h>

namespace {

namespace rw = vtts::preprocess::rewrite;
using vtts::preprocess::Lang;

// Brackets each word so that empty words show up as <> in the expected output.
std::string bracket(std::string_view w) {
  std::string out = "<";
  out.append(w);
  out.push_back('>');
  return out;
}

TEST(RewriteText, MaskZeroSendsEveryWordToTheFallbackAndKeepsSpacing) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"a b", "<a> <b>"},
      {"a  b", "<a> <> <b>"},
      {" a ", "<> <a> <>"},
      {"", "<>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rw::rewrite_text(c.in, Lang::En, rw::Rules::none(), bracket), c.want);
  }
  auto identity = [](std::string_view w) { return std::string(w); };
  // The identity fallback must reproduce doubled and trailing spaces exactly.
  EXPECT_EQ(rw::rewrite_text("x  y ", Lang::En, rw::Rules::none(), identity), "x  y ");
}

TEST(SplitSuffix, Cases) {
  struct Case {
    std::string_view word, stem, suffix;
  } cases[] = {
      {"word", "word", ""},
      {"what?\u2026", "what", "?\u2026"},
      {"wow!)", "wow!)", ""},
      {"!?", "", "!?"},
      {"", "", ""},
      {"a.b,", "a.b", ","},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto [stem, suf] = rw::split_suffix(c.word);
    EXPECT_EQ(stem, c.stem);
    EXPECT_EQ(suf, c.suffix);
  }
}

TEST(SuffixAndDigits, Cases) {
  EXPECT_EQ(rw::suffix(""), std::optional<std::string_view>(""));
  EXPECT_EQ(rw::suffix(","), std::optional<std::string_view>(","));
  EXPECT_EQ(rw::suffix(",a"), std::nullopt);

  // Four of the six leading digits are kept; the other two stay in the rest.
  auto d = rw::digits("123456abc", 1, 4);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, "1234");
  EXPECT_EQ(d->second, "56abc");
  EXPECT_EQ(rw::digits("a12", 1, 4), std::nullopt);
  // A min of 0 accepts empty text, with an empty digit part.
  auto empty = rw::digits("", 0, 3);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(rw::digits("", 1, 3), std::nullopt);

  EXPECT_FALSE(rw::all_digits(""));
  EXPECT_TRUE(rw::all_digits("0123"));
  EXPECT_FALSE(rw::all_digits("12a"));
}

TEST(SpellShort, Cases) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"uk", "U-K"}, {"42", "4-2"}, {"a.", "A-."}, {"www", "W-W-W"}, {"WWW", "W-W-W"},
      {"wWw", "wWw"}, {"abc", "abc"}, {"é", "é"}, {"x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rw::spell_short(c.in), c.want);
  }
}

TEST(RewriteWord, MaskZeroTakesNothing) {
  EXPECT_EQ(rw::rewrite_word("1234", Lang::En, rw::Rules::none()), std::nullopt);
}

}  // namespace
