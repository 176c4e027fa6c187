/*
 * Tests the number passes directly: numbers and number_words on single words, spell on raw text,
 * and digit_run, scan_digit_run and ending_in on words split at spaces. A table row can name "any"
 * language, which langs_of expands to every entry of all_langs, so one row checks a reading in all
 * five. Results are compared as optional string_views through view, so nullopt marks a word the
 * pass leaves to later passes. The last two tests check the skip count that scan_digit_run gives
 * the dispatch. They check it start by start, and then through rewrite_text on a long list of
 * years.
 */
#include "preprocess/rewrite/numbers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace rw = vtts::preprocess::rewrite;
namespace nb = vtts::preprocess::rewrite::numbers;
using vtts::preprocess::all_langs;
using vtts::preprocess::Lang;

// A row whose language is "any" runs in all five languages.
struct WordCase {
  std::optional<Lang> lang;  // nullopt: any language
  std::string_view word;
  std::optional<std::string_view> want;  // nullopt: the pass does not take the word
};

// Shorthands for table rows: any runs a row in every language, nothing expects a miss.
constexpr std::optional<Lang> any = std::nullopt;
constexpr std::optional<std::string_view> nothing = std::nullopt;

// A fixed language gives one entry; otherwise every language of all_langs, in order, each under
// its own trace.
std::vector<Lang> langs_of(const WordCase& c) {
  if (c.lang) return {*c.lang};
  return {all_langs.begin(), all_langs.end()};
}

// Borrows the result's text for comparison with the table's string_view; the temporary optional
// lives until the end of the EXPECT_EQ that calls this.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Edge cases of each rule: zero-led words spelled, and years 1900 to 2099 kept as digits, with
// 1899 and 2100 just outside. The max_value limit sits at 999,999,999,999. de checks its group
// separator, so "1.5" is refused. In ranges the left side must be smaller with no leading zero,
// and de allows one-digit sides. Spanish ordinals count only in es. Words joined by a hyphen are
// tested too.
TEST(Numbers, ResultTable) {
  const WordCase cases[] = {
      {any, "0", "0"},
      {Lang::En, "05", "zero five"},
      {Lang::De, "05", "null fünf"},
      {any, "00,5", nothing},
      {Lang::En, "-5", "minus 5"},
      {Lang::En, "-1500", "minus 1 thousand 500"},
      {Lang::Fr, "-1500", "moins mille 500"},
      {any, "+5", nothing},
      {Lang::En, "1999", "1999"},
      {Lang::En, "2099", "2099"},
      {Lang::En, "1899", "1 thousand 899"},
      {Lang::En, "2100", "2 thousand 100"},
      {Lang::En, "999,999,999,999", "999 billion 999 million 999 thousand 999"},
      {Lang::En, "1,000,000,000,000", nothing},
      {Lang::En, "3.14", "3 point 14"},
      {Lang::En, "1,234.56", "1 thousand 234 point 56"},
      {Lang::En, "12,34", "1 thousand 234"},
      {Lang::En, "1,000,", "1 thousand,"},
      {Lang::En, "5.", "5."},
      {Lang::En, "5.a", nothing},
      {Lang::De, "3,14", "3 Komma 14"},
      {Lang::De, "1.000", "ein Tausend"},
      {Lang::De, "2.000.000", "2 Millionen"},
      {Lang::De, "1.5", nothing},
      {Lang::De, "1.000.", nothing},
      {Lang::De, "1.000,", "ein Tausend,"},
      {Lang::Fr, "3,5", "3 virgule 5"},
      {Lang::Fr, "3.5", nothing},
      {Lang::En, "10-12", "10 to 12"},
      {Lang::En, "12-10", nothing},
      {Lang::En, "010-12", nothing},
      {Lang::En, "10-1", nothing},
      {Lang::De, "1-5", "1 bis 5"},
      {Lang::En, "1990-95", "1990 to 95"},
      {Lang::En, "2010-2020", "2010 to 2020"},
      {Lang::En, "1995-90", nothing},
      {Lang::En, "1999-01", nothing},
      {Lang::Es, "1er", "primer"},
      {Lang::Es, "1.er", "primer"},
      {Lang::Es, "3er", "tercer"},
      {Lang::Es, "3.er", "tercer"},
      {Lang::Es, "2er", nothing},
      {Lang::En, "1er", nothing},
      {Lang::En, "20-year-old", "20-year-old"},
      {Lang::En, "5000-year", "5 thousand-year"},
  };
  for (const auto& c : cases) {
    for (Lang lang : langs_of(c)) {
      SCOPED_TRACE(testing::Message() << lang.code() << " " << c.word);
      // Each row runs once per language from langs_of, under a trace naming language and word.
      EXPECT_EQ(view(nb::numbers(c.word, lang)), c.want);
    }
  }
}

// The scale form in every language, the worked values and the suffix and
// separator details around them.
TEST(Numbers, ScaleFormsAndSeparatorsPerLanguage) {
  // Shows the one_prefix per language: fr, es and pt say mille or mil alone for 1000, en writes "1
  // thousand" and de "ein Tausend". "0,001" shows that group separators are dropped and the digits
  // read as the single value 1.
  const WordCase cases[] = {
      {Lang::En, "1000", "1 thousand"},
      {Lang::Fr, "1000", "mille"},
      {Lang::De, "1000", "ein Tausend"},
      {Lang::Es, "1000", "mil"},
      {Lang::Pt, "1000", "mil"},
      {Lang::En, "1000000000", "1 billion"},
      {Lang::Fr, "1000000000", "1 milliard"},
      {Lang::De, "1000000000", "eine Milliarde"},
      {Lang::Es, "1000000000", "1 mil millones"},
      {Lang::Pt, "1000000000", "1 bilhão"},
      {Lang::En, "2,500,017", "2 million 500 thousand 17"},
      {Lang::Fr, "1001000", "1 million mille"},
      {Lang::De, "2000000", "2 Millionen"},
      {Lang::Fr, "3000000000", "3 milliards"},
      {Lang::Es, "2000000", "2 millones"},
      {Lang::Pt, "2000000", "2 milhões"},
      {Lang::Pt, "1000000", "1 milhão"},
      {Lang::De, "1000000", "eine Million"},
      {Lang::Es, "2.500,75", "2 mil 500 coma 75"},
      {Lang::Pt, "-3,5", "menos 3 vírgula 5"},
      {Lang::En, "1000000", "1 million"},
      {Lang::En, "1001", "1 thousand 1"},
      {Lang::En, "1900", "1900"},
      {Lang::En, "-1950", "minus 1950"},
      {Lang::En, "1,999", "1999"},          // a year value stays as digits, separators dropped
      {Lang::Fr, "1,000", "1 virgule 000"},  // French has no group separator
      {Lang::En, "3.140", "3 point 140"},    // decimals kept as written
      {Lang::En, "42!?", "42!?"},
      {Lang::En, "7\u2026", "7\u2026"},
      {Lang::En, "0,001", "1"},       // digits after the separators read as one value
      {Lang::En, "-0", "minus 0"},
      {Lang::En, "-", nothing},
      {Lang::En, ",", nothing},
      {Lang::En, "", nothing},
      {Lang::En, "1,000,000,000,000.5", nothing},
      {Lang::En, "2-for-1", "2-for-1"},
      {Lang::En, "5-\u00e9t\u00e9", "5-\u00e9t\u00e9"},  // an accented letter after the hyphen
      {Lang::En, "1500-\u00aa", "1 thousand 500-\u00aa"},
      {Lang::En, "5-\u00a9", nothing},  // © is no letter
      {Lang::En, "12-abc,", "12-abc,"},
      {Lang::De, "12-Jahre", "12-Jahre"},
      {Lang::En, "007.", "zero zero seven."},
      {Lang::Pt, "0800", "zero oito zero zero"},
  };
  for (const auto& c : cases) {
    for (Lang lang : langs_of(c)) {
      SCOPED_TRACE(testing::Message() << lang.code() << " " << c.word);
      EXPECT_EQ(view(nb::numbers(c.word, lang)), c.want);
    }
  }
}

// A trailing group separator counts as suffix, not integer: "1,000," gives text "1 thousand" and
// suffix ",". "05" is refused here because number_words rejects zero-led words outright.
TEST(NumberWords, ReturnsTheTrailingSuffixSeparately) {
  struct Case {
    Lang lang;
    std::string_view word;
    std::optional<nb::Spoken> want;
  } cases[] = {
      {Lang::En, "1,000,", nb::Spoken{"1 thousand", ","}},
      {Lang::En, "5.", nb::Spoken{"5", "."}},
      {Lang::En, "2.5", nb::Spoken{"2 point 5", ""}},
      {Lang::De, "1.000,", nb::Spoken{"ein Tausend", ","}},
      {Lang::En, "5x", std::nullopt},
      {Lang::En, "05", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(nb::number_words(c.word, c.lang), c.want);
  }
}

// Each digit becomes the language's word and hyphens are dropped. Any other character, an invalid
// byte included, is kept, and items are joined by single spaces; "---" gives the empty string
// since nothing is appended.
TEST(Spell, DigitWordsPerLanguageHyphensDroppedOthersKept) {
  struct Case {
    Lang lang;
    std::string_view text, want;
  } cases[] = {
      {Lang::En, "0123456789", "zero one two three four five six seven eight nine"},
      {Lang::Fr, "0123456789", "zéro un deux trois quatre cinq six sept huit neuf"},
      {Lang::De, "0123456789", "null eins zwei drei vier fünf sechs sieben acht neun"},
      {Lang::Es, "0123456789", "cero uno dos tres cuatro cinco seis siete ocho nueve"},
      {Lang::Pt, "0123456789", "zero um dois três quatro cinco seis sete oito nove"},
      {Lang::En, "12-AB", "one two A B"},
      {Lang::En, "", ""},
      {Lang::En, "---", ""},
      {Lang::En, "1\u00e92", "one \u00e9 two"},
      {Lang::En, "1\xff", "one \xff"},  // an invalid byte passes through as written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nb::spell(c.text, c.lang), c.want);
  }
}

// Splits at every single space and keeps empty words: "" gives one empty word, and "a  b" gives a,
// empty, b.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    std::size_t space = text.find(' ', start);
    // A count of npos makes substr take the rest of the text for the last word.
    words.push_back(text.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) return words;
    start = space + 1;
  }
}

// One row type for both multi-word tables; previous is read only by ending_in, consumed only when
// want is set.
struct RunCase {
  Lang lang;
  std::optional<std::string_view> previous;  // for ending_in
  std::string_view words;
  std::optional<std::string_view> want;
  std::size_t consumed;
};

// Three or more groups, or two with a plus or a leading zero, form a run. All-year lists and two
// plain groups are refused. The run stops before a word that is no group and after a group with
// punctuation, and that punctuation ends the spoken text: "1 2 3, 4" gives "one, two, three,".
TEST(DigitRun, ResultTable) {
  const RunCase cases[] = {
      {Lang::En, {}, "0171 234 5678", "zero one seven one, two three four, five six seven eight", 3},
      {Lang::En, {}, "+44 20 7946 0958.",
       "plus four four, two zero, seven nine four six, zero nine five eight.", 4},
      {Lang::En, {}, "1 2 3", "one, two, three", 3},
      {Lang::En, {}, "+1 415", "plus one, four one five", 2},
      {Lang::En, {}, "1999 2000 2001", nothing, 0},
      {Lang::En, {}, "10 20", nothing, 0},
      {Lang::En, {}, "AB12 CD34", nothing, 0},
      {Lang::En, {}, "12 34 x56", nothing, 0},
      // The run stops before a word that is no group and right after one with punctuation.
      {Lang::En, {}, "1 2 3 go", "one, two, three", 3},
      {Lang::En, {}, "1 2, 3 4", nothing, 0},
      {Lang::En, {}, "1 2 3, 4", "one, two, three,", 3},
      {Lang::En, {}, "05 6", "zero five, six", 2},
      {Lang::En, {}, "1999 2000 123", "one nine nine nine, two zero zero zero, one two three", 3},
      {Lang::En, {}, "123456789 1 2", nothing, 0},  // a group is at most 8 bytes
      {Lang::En, {}, "+5", nothing, 0},
      {Lang::En, {}, "+", nothing, 0},
      {Lang::En, {}, "", nothing, 0},
      {Lang::De, {}, "+49 30 1234", "Plus vier neun, drei null, eins zwei drei vier", 3},
      {Lang::Es, {}, "+34 91", "mas tres cuatro, nueve uno", 2},
      {Lang::Pt, {}, "+351 21", "mais três cinco um, dois um", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    auto words = split(c.words);
    auto hit = nb::digit_run(words, c.lang);
    // The streamed text is evaluated only when the expectation fails, that is when hit holds a
    // value, so it is never read empty.
    if (!c.want) {
      EXPECT_FALSE(hit) << hit->text;
      continue;
    }
    // ASSERT returns from the whole test, so an empty hit is never dereferenced below.
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->text, *c.want);
    EXPECT_EQ(hit->consumed, c.consumed);
  }
}

// previous must lower-case to ends, ended or ending, and the next word must be exactly "in". After
// it comes '-' with digits, upper-case letters or hyphens. "-1-2" loses its inner hyphen in spell,
// and the language changes only the digit words.
TEST(EndingIn, ResultTable) {
  const RunCase cases[] = {
      {Lang::En, "Ending", "in -4321.", "in four three two one.", 2},
      {Lang::En, "ending", "in -12AB", "in one two A B", 2},
      {Lang::En, "ending", "in -12ab", nothing, 0},
      {Lang::En, "ENDS", "in -1-2 more", "in one two", 2},
      {Lang::En, "ended", "in -7", "in seven", 2},
      {Lang::Fr, "ending", "in -7", "in sept", 2},
      {Lang::En, std::nullopt, "in -4321", nothing, 0},
      {Lang::En, "end", "in -4321", nothing, 0},
      {Lang::En, "ending", "In -4321", nothing, 0},
      {Lang::En, "ending", "in 4321", nothing, 0},
      {Lang::En, "ending", "in -", nothing, 0},
      {Lang::En, "ending", "in -AB", nothing, 0},
      {Lang::En, "ending", "in", nothing, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    auto words = split(c.words);
    auto hit = nb::ending_in(c.previous, words, c.lang);
    if (!c.want) {
      EXPECT_FALSE(hit) << hit->text;
      continue;
    }
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->text, *c.want);
    EXPECT_EQ(hit->consumed, c.consumed);
  }
}

}  // namespace

namespace {

// The dispatch skips digit-run starts inside a rejected list of years; that is
// sound only if every such start is rejected on its own.
TEST(DigitRun, EveryStartInsideARejectedYearListIsRejected) {
  // The lists cover a plus before the first year, a year list ended by punctuation with a real run
  // after it, and one ended by a word that is no group.
  const std::string_view lists[] = {
      "1999 2000 2001", "+1999 2000 2001 2002", "1999 2000 2001 2002 2003. 0171 234", "2001 1999 1900 2099 x"};
  for (auto list : lists) {
    SCOPED_TRACE(list);
    auto words = split(list);
    auto scan = nb::scan_digit_run(words, Lang::En);
    ASSERT_FALSE(scan.hit);
    // At least three, because a list of years is refused as a whole only from three groups on.
    ASSERT_GE(scan.rejected_starts, 3u);
    // Every start the dispatch would skip must miss on its own.
    for (std::size_t start = 0; start < scan.rejected_starts; ++start) {
      auto rest = rw::Words(words).subspan(start);
      EXPECT_FALSE(nb::digit_run(rest, Lang::En)) << "start " << start;
    }
  }
  // Other misses claim only their own start.
  auto words = split("10 20 0171 234 5678");
  // These five groups are not all years, so rejected_starts keeps its default of 1 and the
  // dispatch skips nothing after this start.
  EXPECT_EQ(nb::scan_digit_run(words, Lang::En).rejected_starts, 1u);
}

// 3000 years form one rejected list from the first start; the dispatch must keep them unchanged
// and still read the run after "and".
TEST(DigitRun, LongYearListThroughTheDispatchKeepsEveryYear) {
  std::string text;
  // Alternates 2000 and 1999, each followed by the space before the next word.
  for (int i = 0; i < 3000; ++i) text.append(i % 2 ? "1999 " : "2000 ");
  // The years stay as they are; a run after them is still read.
  text.append("and 0171 234");
  auto identity = [](std::string_view w) { return std::string(w); };
  // size() - 8 cuts "0171 234" off the end, keeping the years and "and " as written, then appends
  // the spoken run.
  std::string want = text.substr(0, text.size() - 8) + "zero one seven one, two three four";
  std::string got = rw::rewrite_text(text, Lang::En, rw::Rules::defaults(), identity);
  // Compares with == so a failure does not print two strings of about 15,000 bytes; only the last
  // 60 bytes of got, or fewer, are shown.
  EXPECT_TRUE(got == want) << "ends: ..." << std::string_view(got).substr(got.size() - std::min<std::size_t>(got.size(), 60));
}

}  // namespace
