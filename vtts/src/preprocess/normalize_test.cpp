/*
 * Checks the normalisation stage. normalize_text is run on whole strings with every rewrite pass
 * off, so each case isolates the character pass and the final trims. spell_symbols, unaccented,
 * thousands_groups and StringAppender are checked on their own. The tables are checked for their
 * generated shape and for zero entries, duplicates or empty words. Each table-driven loop wraps
 * its assertion in SCOPED_TRACE so that a failure names the language and the input.
 */
#include "preprocess/normalize.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "preprocess/string_appender.hpp"
#include "preprocess/tables.hpp"

namespace {

using vtts::preprocess::Lang;
using vtts::preprocess::normalize_text;
using vtts::preprocess::StringAppender;
using vtts::preprocess::rewrite::Rules;
namespace tables = vtts::preprocess::tables;

// One input and the text expected for it in one language; both views point at string literals, so
// the case arrays can be plain local arrays.
struct Case {
  Lang lang;
  std::string_view in, want;
};

// The character pass and the final trims, with every rewrite pass off so the
// words come back as the character pass left them.
void expect_normalized(std::span<const Case> cases) {
  for (const auto& c : cases) {
    // EXPECT_EQ alone would only print the two strings; the trace adds the language code and the
    // input to any failure inside the loop.
    SCOPED_TRACE(testing::Message() << c.lang.code() << ": \"" << c.in << "\"");
    EXPECT_EQ(normalize_text(c.in, c.lang, Rules::none()), c.want);
  }
}

// Any white-space run, including no-break, ideographic and line-separator spaces and control
// characters, becomes one space and is trimmed at both ends. Hyphen variants become '-', while en
// and em dashes, bullets, brackets, arrows and the middle dot become word breaks. In "it’s «ok»"
// both guillemets fold to '"', and the final trims then drop the closing one.
TEST(NormalizeText, CollapsesSpacingAndFoldsTypography) {
  const Case cases[] = {
      {Lang::En, "  hello \t\n world \r\n", "hello world"},
      {Lang::En, "a\u00A0\u00A0b\u3000c\u2028d", "a b c d"},
      {Lang::En, "", ""},
      {Lang::En, " \t ", ""},
      {Lang::En, "it\u2019s \u00ABok\u00BB", "it's \"ok"},
      {Lang::En, "\u201CQuote\u201D, he said", "\"Quote\", he said"},
      {Lang::En, "a\u2010b\u2011c\u2015d", "a-b-c-d"},
      {Lang::En, "a\u2013b \u2014 c", "a b c"},
      {Lang::En, "\u2022 one\n\u2022 two", "one two"},
      {Lang::En, "[a] {b} \u2192 c\u00B7d", "a b c d"},
      {Lang::En, "`tick\u00B4", "'tick'"},
      {Lang::En, "a\x01" "b\x7f" "c\u0085d", "a b c d"},
  };
  expect_normalized(cases);
}

// After "N" or "n." the degree sign or ordinal indicator reads as the language's word for number,
// keeping the capital. After other letters '°' reads as degrees, and a lone 'º' between spaces is
// kept. After a number only "1" takes the singular: "0.1", "2,1" and "21" take the plural. A 'C'
// or 'F' joined to the sign becomes Celsius or Fahrenheit, but "Cx" stays a word.
TEST(NormalizeText, NumberSignAndDegrees) {
  const Case cases[] = {
      {Lang::En, "N\u00B05", "Number 5"},
      {Lang::En, "n.\u00B0 3", "number 3"},
      {Lang::Es, "n\u00BA 7", "n\u00famero 7"},
      {Lang::Fr, "N\u00BA 7", "Num\u00e9ro 7"},
      {Lang::En, "Kanton\u00B0", "Kanton degrees"},
      {Lang::En, "in\u00B0", "in degrees"},
      {Lang::En, "a \u00BA b", "a \u00BA b"},
      {Lang::En, "20\u00B0C", "20 degrees Celsius"},
      {Lang::En, "98.6\u00B0F.", "98.6 degrees Fahrenheit."},
      {Lang::En, "1\u00B0", "1 degree"},
      {Lang::En, "it is 1 \u00B0", "it is 1 degree"},
      {Lang::En, "0.1\u00B0", "0.1 degrees"},
      {Lang::En, "2,1\u00B0", "2,1 degrees"},
      {Lang::En, "21\u00B0", "21 degrees"},
      {Lang::En, "20\u00B0Cx", "20 degrees Cx"},
      {Lang::De, "1\u00B0", "1 Grad"},
      {Lang::De, "20\u00B0C", "20 Grad Celsius"},
      {Lang::Fr, "1\u00B0", "1 degr\u00e9"},
      {Lang::Pt, "30\u00B0", "30 graus"},
  };
  expect_normalized(cases);
}

// Superscripts after a base become a spoken power: '²' and '³' have language words, and other
// runs, including a sign, read as "to the power of". With no base before them, superscripts become
// plain digits. Subscripts join the word as plain characters ("H₂O" gives "H2O"). Characters in
// neither table, such as 'ⁱ', '⁼' and the vulgar fractions, pass through unchanged.
TEST(NormalizeText, PowersAndScripts) {
  const Case cases[] = {
      {Lang::En, "x\u00B2", "x squared"},
      {Lang::En, "(a+b)\u00B3", ", a plus b, cubed"},
      {Lang::En, "10\u207B\u00B3", "10 to the power of -3"},
      {Lang::En, "2\u00B9\u2070", "2 to the power of 10"},
      {Lang::De, "m\u00B2", "m hoch 2"},
      {Lang::De, "m\u00B3", "m hoch 3"},
      {Lang::Fr, "x\u00B2", "x au carr\u00e9"},
      {Lang::Es, "x\u2074", "x elevado a 4"},
      {Lang::En, "\u00B2 x", "2 x"},
      {Lang::En, "a \u00B2\u00B3", "a 23"},
      {Lang::En, "H\u2082O", "H2O"},
      {Lang::En, "x\u2090\u209C", "xat"},
      {Lang::En, "a\u2071 b\u207C c\u2094 d\u208C", "a\u2071 b\u207C c\u2094 d\u208C"},
      {Lang::En, "\u00BC \u00BD \u00BE", "\u00BC \u00BD \u00BE"},
  };
  expect_normalized(cases);
}

// Filled and empty stars read as "N out of M stars", and with no empty stars only the filled count
// is said, always plural ("★" gives "1 stars"). A '½' adds a half written with the language's
// decimal mark. In the French "★½☆" case the empty star after the '½' is read as a second rating.
TEST(NormalizeText, StarRatings) {
  const Case cases[] = {
      {Lang::En, "\u2605\u2605\u2605\u2606\u2606", "3 out of 5 stars"},
      {Lang::En, "\u2605\u2605\u2605\u00BD", "3.5 stars"},
      {Lang::Fr, "\u2605\u2605\u2606\u00BD", "2,5 \u00e9toiles sur 4"},
      {Lang::Fr, "\u2605\u00BD\u2606", "1,5 \u00e9toiles 0 \u00e9toiles sur 1"},
      {Lang::En, "\u2605", "1 stars"},
      {Lang::De, "rated\u2605\u2605\u2606.", "rated 2 von 3 Sternen."},
      // Only a comma or full stop pulls back onto the spoken words.
      {Lang::De, "\u2605\u2605\u2606!", "2 von 3 Sternen !"},
      {Lang::Es, "\u2606\u2606", "0 de 2 estrellas"},
      {Lang::Pt, "\u2605\u2605", "2 estrelas"},
  };
  expect_normalized(cases);
}

// French only: digits split by a space, no-break space or narrow no-break space are joined when
// the lead is 1 to 3 digits with no leading zero, no letter or decimal comma before it, and every
// later group has exactly three digits. "12 3456", "a1 234", "3,5 000" and "01 234" stay apart,
// and English and German keep their spaces.
TEST(NormalizeText, FrenchDigitGroups) {
  const Case cases[] = {
      {Lang::Fr, "1 234 567", "1234567"},
      {Lang::Fr, "12\u00A0345", "12345"},
      {Lang::Fr, "1\u202F234\u202F567 euros", "1234567 euros"},
      {Lang::Fr, "123 456", "123456"},
      {Lang::Fr, "123 456 789", "123 456 789"},
      {Lang::Fr, "12 3456", "12 3456"},
      {Lang::Fr, "a1 234", "a1 234"},
      {Lang::Fr, "3,5 000", "3,5 000"},
      {Lang::Fr, "01 234", "01 234"},
      {Lang::Fr, "page 12 345 et 6", "page 12345 et 6"},
      {Lang::Fr, " 123 456 789", "123456789"},
      {Lang::En, "1 234 567", "1 234 567"},
      {Lang::En, "12 345", "12 345"},
      {Lang::De, "123 456", "123 456"},
  };
  expect_normalized(cases);
}

// In Portuguese "R$ 100" joins only when the amount is a plain number, and other languages keep
// the space. A space before a currency sign is dropped only when a number precedes it and the sign
// ends the word, so "5 €5" and "a £" keep theirs.
TEST(NormalizeText, CurrencySpacing) {
  const Case cases[] = {
      {Lang::Pt, "R$ 100", "R$100"},
      {Lang::Pt, "R$ 100-200", "R$ 100-200"},
      {Lang::Es, "R$ 100", "R$ 100"},
      {Lang::En, "5 \u20AC", "5\u20AC"},
      {Lang::En, "5 $ and", "5$ and"},
      {Lang::En, "5 \u20AC5", "5 \u20AC5"},
      {Lang::En, "a \u00A3", "a \u00A3"},
  };
  expect_normalized(cases);
}

// A colon between digits is kept as a time. Other colons, semicolons and parentheses become
// commas, and weaker punctuation before a full stop is replaced ("wow!." gives "wow."). Emoji and
// miscellaneous symbols are dropped, but the hearts read as the language's word for love. A '*'
// before a digit reads "star" and is otherwise dropped, and '~' reads "about" only before a digit.
// Math signs and unaccented Greek letters are spelled per language.
TEST(NormalizeText, PunctuationAndSymbols) {
  const Case cases[] = {
      {Lang::En, "10:30", "10:30"},
      {Lang::En, "note: this", "note, this"},
      {Lang::En, "a :b", "a, b"},
      {Lang::En, "a (b) c", "a, b, c"},
      {Lang::En, "one; two", "one, two"},
      {Lang::En, "wow!.", "wow."},
      {Lang::En, "a , b", "a, b"},
      {Lang::En, "end -.", "end."},
      {Lang::En, "50%.", "50%."},
      {Lang::En, "wait\u2026", "wait."},
      {Lang::En, "hi \U0001F600 there\u2600", "hi there"},
      {Lang::En, "I \u2764\uFE0F you", "I love you"},
      {Lang::Fr, "je \u2665 Paris", "je aime Paris"},
      {Lang::En, "a\u200Db", "a b"},
      {Lang::En, "*5 and *x and a*b", "star 5 and x and a b"},
      {Lang::En, "~5 ~x", "about 5 ~x"},
      {Lang::En, "\u00B15", "plus or minus 5"},
      {Lang::En, "a=b", "a equals b"},
      {Lang::En, "2\u00D73 \u2264 7", "2 times 3 less than or equal to 7"},
      {Lang::De, "\u221E", "unendlich"},
      {Lang::En, "\u03B1 and \u03A9 and \u03C2", "alpha and omega and sigma"},
      {Lang::De, "\u03B2-Test", "Beta -Test"},
      {Lang::En, "\u03AC", "\u03AC"},
  };
  expect_normalized(cases);
}

// Letters the five languages write keep their accents. Other accented letters fold to their base
// letter: in "Łódź" the 'ó' stays, 'ź' becomes 'z' and 'Ł' has no table entry.
TEST(NormalizeText, AccentsFoldOnlyForeignLetters) {
  const Case cases[] = {
      {Lang::En, "Dvo\u0159\u00E1k", "Dvor\u00E1k"},
      {Lang::En, "\u0141\u00F3d\u017A", "\u0141\u00F3dz"},
      {Lang::Fr, "cr\u00E8me br\u00FBl\u00E9e", "cr\u00E8me br\u00FBl\u00E9e"},
      {Lang::En, "Ng\u1EC5n", "Ngen"},
  };
  expect_normalized(cases);
}

// A trailing double quote is always dropped, even when that leaves nothing. A trailing apostrophe
// is dropped only after punctuation, so "'stop.'" and "ok!'" lose it, while "roll'" and a lone "'"
// keep it.
TEST(NormalizeText, FinalQuoteTrims) {
  const Case cases[] = {
      {Lang::En, "he said \"hi\"", "he said \"hi"},
      {Lang::En, "\"\"", ""},
      {Lang::En, "'stop.'", "'stop."},
      {Lang::En, "rock 'n' roll'", "rock 'n' roll'"},
      {Lang::En, "'", "'"},
      {Lang::En, "ok!'\"", "ok!"},
  };
  expect_normalized(cases);
}

TEST(NormalizeText, InvalidUtf8ReadsAsReplacementCharacter) {
  // The stray 0xFF byte and the truncated two-byte sequence at the end each become exactly one
  // U+FFFD.
  std::string out = normalize_text("a\xff" "b \xe2\x82", Lang::En, Rules::none());
  EXPECT_EQ(out, "a\uFFFDb \uFFFD");
  EXPECT_TRUE(base::utf8::is_valid(out));
}

TEST(NormalizeText, LongInputsStayLinear) {
  // One word of a million letters, and a million spaces: no quadratic step, no overflow.
  std::string word(1'000'000, 'x');
  EXPECT_EQ(normalize_text(word, Lang::Fr, Rules::defaults()), word);
  EXPECT_EQ(normalize_text(std::string(1'000'000, ' ') + "a", Lang::Fr, Rules::none()), "a");
  std::string groups = "1";
  for (int i = 0; i < 1000; ++i) groups += " 234";
  // The input holds 1001 digits and 1000 spaces. The expected size of 3001 means every space is
  // removed, even though thousands_groups looks only 64 characters ahead.
  EXPECT_EQ(normalize_text(groups, Lang::Fr, Rules::none()).size(), 1 + 3 * 1000u);
}

// A slash between words of two or more letters becomes a space. It is kept in units ("km/h",
// "mph/kmh"), between digits, around one-letter pieces and at the end of a word. '+' and '@' are
// spelled in the language, also at the start ("+33") and when repeated ("c++"). Trailing
// punctuation stays on the last piece ("and/or," gives "and or,").
TEST(SpellSymbols, SlashesPlusAndAt) {
  using vtts::preprocess::spell_symbols;
  const Case cases[] = {
      {Lang::En, "and/or", "and or"},
      {Lang::En, "and/or,", "and or,"},
      {Lang::En, "rock/pop/jazz", "rock pop jazz"},
      {Lang::Fr, "\u00E9t\u00E9/hiver", "\u00E9t\u00E9 hiver"},
      {Lang::En, "km/h", "km/h"},
      {Lang::En, "mph/kmh", "mph/kmh"},
      {Lang::En, "1/2", "1/2"},
      {Lang::En, "x/y", "x/y"},
      {Lang::En, "and/", "and/"},
      {Lang::En, "a+b", "a plus b"},
      {Lang::De, "a+b", "a Plus b"},
      {Lang::Pt, "a+b", "a mais b"},
      {Lang::En, "me@home", "me at home"},
      {Lang::Fr, "me@home", "me arobaze home"},
      {Lang::En, "+33", "plus 33"},
      {Lang::En, "c++", "c plus plus"},
      {Lang::En, "x/y+z", "x/y plus z"},
      {Lang::En, "plain", "plain"},
      {Lang::En, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(spell_symbols(c.in, c.lang, Rules::none()), c.want);
  }
}

// Folding keeps the case ('Ì' gives 'I', 'ÿ' gives 'y'). Nothing is returned for letters the
// languages write, ligatures, stroked letters ('đ', 'ł'), ASCII, 'Ë' below U+00CC, U+1EFA past the
// table's last entry, a combining accent and emoji.
TEST(Unaccented, FoldsLettersTheFiveLanguagesDoNotWrite) {
  using vtts::preprocess::unaccented;
  struct {
    char32_t in;
    std::optional<char32_t> want;
  } cases[] = {
      {U'\u014D', U'o'}, {U'\u00EC', U'i'}, {U'\u00CC', U'I'}, {U'\u00D2', U'O'}, {U'\u00DD', U'Y'},
      {U'\u00FD', U'y'}, {U'\u00FF', U'y'}, {U'\u0178', U'Y'}, {U'\u1EF9', U'y'}, {U'\u01DA', U'u'},
      {U'\u00E9', {}},   {U'\u00F1', {}},   {U'\u00FC', {}},   {U'\u00DF', {}},   {U'\u00E6', {}},
      {U'\u00F8', {}},   {U'\u0111', {}},   {U'\u0142', {}},   {U'\u0153', {}},   {U'e', {}},
      {U'\u00CB', {}},   {U'\u1EFA', {}},   {U'\u0301', {}},   {U'\U0001F600', {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.in));
    EXPECT_EQ(unaccented(c.in), c.want);
  }
}

TEST(Unaccented, TableHasTheGeneratedShape) {
  auto pairs = tables::accent_pairs();
  // The table is generated, so its size and its end points pin down its contents: 442 pairs
  // running from U+00CC to U+1EF9.
  ASSERT_EQ(pairs.size(), 442u);
  EXPECT_EQ(pairs.front().accented, U'\u00CC');
  EXPECT_EQ(pairs.back().accented, U'\u1EF9');
  const std::u32string kept =
      U"ÀÁÂÃÄÅÇÈÉÊËÍÎÏÑÓÔÕÖÙÚÛÜàáâãäåçèéêëíîïñóôõöùúûü";
  ASSERT_EQ(kept.size(), 46u);
  // No accented letter may be one of the 46 kept letters, and each base must be an ASCII letter.
  for (const auto& p : pairs) {
    EXPECT_EQ(kept.find(p.accented), std::u32string::npos) << static_cast<uint32_t>(p.accented);
    EXPECT_TRUE((p.base >= 'a' && p.base <= 'z') || (p.base >= 'A' && p.base <= 'Z'));
  }
}

// Final sigma and capital sigma both read "sigma", and German writes "Pi" with a capital. The
// unassigned U+03A2, the accented 'ά' and Latin letters have no name.
TEST(LangTables, GreekNamesAndMathSigns) {
  EXPECT_EQ(Lang(Lang::En).greek(U'\u03B1'), "alpha");
  EXPECT_EQ(Lang(Lang::En).greek(U'\u03C1'), "rho");
  EXPECT_EQ(Lang(Lang::En).greek(U'\u03C3'), "sigma");
  EXPECT_EQ(Lang(Lang::En).greek(U'\u03C9'), "omega");
  EXPECT_EQ(Lang(Lang::En).greek(U'\u03A3'), "sigma");
  EXPECT_EQ(Lang(Lang::Es).greek(U'\u0391'), "alpha");
  EXPECT_EQ(Lang(Lang::De).greek(U'\u03C0'), "Pi");
  EXPECT_EQ(Lang(Lang::En).greek(U'\u03A2'), std::nullopt);
  EXPECT_EQ(Lang(Lang::En).greek(U'\u03AC'), std::nullopt);
  EXPECT_EQ(Lang(Lang::En).greek(U'a'), std::nullopt);
  // Every letter of both cases has a name, and the cases agree.
  for (char32_t c = 0x03B1; c <= 0x03C9; ++c) {
    // Each capital lies 0x20 below its small letter ('α' U+03B1 gives 'Α' U+0391). Final sigma
    // U+03C2 would map to the unassigned U+03A2, so it is paired with U+03A3 instead.
    char32_t upper = c == 0x03C2 ? 0x03A3 : c - 0x20;
    EXPECT_EQ(Lang(Lang::Fr).greek(c), Lang(Lang::Fr).greek(upper)) << static_cast<uint32_t>(c);
    EXPECT_TRUE(Lang(Lang::Fr).greek(c));
  }

  EXPECT_EQ(Lang(Lang::Pt).symbol(U'\u00F7'), "dividido por");
  EXPECT_EQ(Lang(Lang::De).symbol(U'\u2265'), "gr\u00F6\u00DFer oder gleich");
  // '+' has no entry in symbol(); the test cases above show it spelled by spell_symbols instead.
  EXPECT_EQ(Lang(Lang::En).symbol(U'+'), std::nullopt);
}

TEST(LangTables, CharacterListsHaveNoGaps) {
  // A short initialiser list would leave zeros (U+0000) or empty words behind.
  for (auto list : {std::span<const char32_t>(tables::to_double_quote), std::span<const char32_t>(tables::to_apostrophe),
                    std::span<const char32_t>(tables::to_hyphen), std::span<const char32_t>(tables::word_breaks),
                    std::span<const char32_t>(tables::currency_signs)}) {
    std::set<char32_t> seen;
    for (char32_t c : list) {
      EXPECT_NE(c, 0u);
      // std::set::insert returns false in .second when the character was already present, which
      // catches a duplicate entry.
      EXPECT_TRUE(seen.insert(c).second) << static_cast<uint32_t>(c);
    }
  }
  for (const auto& p : tables::subscripts) EXPECT_NE(p.c, 0u);
  for (const auto& p : tables::superscripts) EXPECT_NE(p.c, 0u);
  for (const auto& s : tables::math_signs)
    for (auto w : s.words) EXPECT_FALSE(w.empty());
  for (auto u : tables::units) EXPECT_FALSE(u.empty());
  for (auto g : tables::greek_names) EXPECT_FALSE(g.empty());
}

// A short or long group spoils the whole count ("234 56" and "234 5678" give 0). A letter right
// after a group only ends the run ("234x" gives 1), and a trailing space after the last group does
// not add one.
TEST(ThousandsGroups, CountsThreeDigitGroups) {
  using vtts::preprocess::thousands_groups;
  struct {
    std::u32string_view rest;
    std::size_t want;
  } cases[] = {
      {U"234", 1},       {U"234 567", 2},  {U"234\u00A0567x", 2}, {U"234 56", 0}, {U"234x", 1},
      {U"2345", 0},      {U"23 456", 0},   {U"", 0},              {U"x", 0},      {U"234 5678", 0},
      {U"234 ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::utf8::encode(c.rest));
    EXPECT_EQ(thousands_groups(c.rest), c.want);
  }
  // Only 64 characters are looked at: 16 groups fit, the 17th starts past the window.
  std::u32string many;
  // Each "123 " is four characters, so 16 groups cover the 64-character window exactly: 16 × 4 =
  // 64.
  for (int i = 0; i < 20; ++i) many += U"123 ";
  EXPECT_EQ(thousands_groups(many), 16u);
}

// Pushing '.' or ',' replaces trailing weak punctuation: '!', '-', ')', spaces, a run of dots, and
// a '$' that has no digit before it ("US$" gives "US,"). '%', quotes, '#', '\'', '+', '@' and "5$"
// keep the stop after them. '!' and ';' are appended as they are.
TEST(StringAppender, StopsReplaceWeakPunctuation) {
  struct {
    std::u32string_view before;
    char32_t c;
    std::u32string_view want;
  } cases[] = {
      {U"wow!", U'.', U"wow."},     {U"a -", U'.', U"a."},        {U"a )", U',', U"a,"},
      {U"a  ", U',', U"a,"},        {U"a...", U'.', U"a."},       {U"50%", U'.', U"50%."},
      {U"\"a\"", U'.', U"\"a\"."},  {U"#", U',', U"#,"},          {U"a'", U'.', U"a'."},
      {U"x+", U'.', U"x+."},        {U"me@", U'.', U"me@."},      {U"5$", U'.', U"5$."},
      {U"$", U'.', U"."},           {U"US$", U',', U"US,"},       {U"a", U'!', U"a!"},
      {U"", U'.', U"."},            {U"a!", U';', U"a!;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::utf8::encode(c.before));
    StringAppender a;
    for (char32_t ch : c.before) a.push(ch);
    a.push(c.c);
    EXPECT_EQ(a.chars(), c.want);
  }
}

// push_whitespace adds nothing to an empty buffer or after a space. push_spoken writes the word
// followed by one space, and pop_whitespace removes that space.
TEST(StringAppender, SpacingOperations) {
  StringAppender a;
  a.push_whitespace();
  EXPECT_TRUE(a.empty());
  a.push_spoken("love");
  EXPECT_EQ(a.str(), "love ");
  a.push_whitespace();
  EXPECT_EQ(a.str(), "love ");
  a.push(U'x');
  a.push_spoken("y");
  EXPECT_EQ(a.str(), "love x y ");
  a.pop_whitespace();
  EXPECT_EQ(a.str(), "love x y");

  StringAppender d;
  for (char32_t c : std::u32string_view(U"12 ")) d.push(c);
  EXPECT_TRUE(d.ends_with_spaced_digit());
  d.pop_whitespace();
  EXPECT_FALSE(d.ends_with_spaced_digit());
}

// digits counts the trailing digit run. is_lead is true only for 1 to 3 digits with no leading
// zero after the start, a space, '(' or '-'. It is false after a letter, after a decimal mark
// ("3,5", "3.5"), for four digits, or when a group after a space already follows another number
// ("12 345").
TEST(StringAppender, ThousandsLead) {
  struct {
    std::u32string_view buf;
    bool is_lead;
    std::size_t digits;
  } cases[] = {
      {U"1", true, 1},        {U"12", true, 2},       {U"123", true, 3},   {U"1234", false, 4},
      {U"012", false, 3},     {U"a1", false, 1},      {U"3,5", false, 1},  {U"3.5", false, 1},
      {U"page 12", true, 2},  {U"12 345", false, 3},  {U"12 -345", true, 3}, {U"(12", true, 2},
      {U"", false, 0},        {U"ab", false, 0},      {U"\u00E912", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::utf8::encode(c.buf));
    StringAppender a;
    for (char32_t ch : c.buf) a.push(ch);
    auto lead = a.thousands_lead();
    EXPECT_EQ(lead.is_lead, c.is_lead);
    EXPECT_EQ(lead.digits, c.digits);
  }
}

}  // namespace
