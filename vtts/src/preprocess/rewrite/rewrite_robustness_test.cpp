// Hostile words for the number, currency, dashed-digit and date passes: huge
// digit runs, lone signs, other scripts, invalid UTF-8, empty words and random
// mixtures. Nothing may crash, and valid input must give valid output.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "preprocess/rewrite/currency.hpp"
#include "preprocess/rewrite/dashed_digits.hpp"
#include "preprocess/rewrite/dates.hpp"
#include "preprocess/rewrite/numbers.hpp"
#include "preprocess/rewrite/rewrite.hpp"

namespace {

namespace rw = vtts::preprocess::rewrite;
namespace nb = rw::numbers;
namespace cur = rw::currency;
using vtts::preprocess::all_langs;
using vtts::preprocess::Lang;

// Reserving first keeps even the 5000-fold runs to a single allocation.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// Concatenation by append (g++ 12 warns falsely on "literal" + std::string).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out.append(p);
  return out;
}

// Gathers a fixed list of signs, separators, look-alike digits, broken UTF-8 and embedded NUL
// bytes. It then adds long digit runs in the shapes the passes read, and long repetitions of
// separators.
std::vector<std::string> hostile_words() {
  std::vector<std::string> words = {
      "", "-", "+", "$", "\u20ac", "\u00a3", "\u00a5", "\u00a2", "R$", "R", "_", "/", ".", ",", ";", "\u2026",
      "-$", "+$", "--", "-_-", "__", "//", "/1", "1/", "1//2", "0", "00", "-0", "+0", "0,", ",0", ".5", "-.5",
      "1-", "-1-", "1--2", "1__2_3", "R$-", "-R$", "-R$-", "$-", "$-$", "$$5", "5$$", "$5$", "\u20ac5\u20ac",
      "in", "-in", "bn", "$bn", "$5BN", "$0m", "$-5m", "-$5m", "$1.", "$.50", "$,50", "$1,.50", "$1.5.0",
      "1er", "1.er", "3.er.", ".er", "er",
      // Other scripts and look-alike digits.
      "\u0663\u0664\u0665", "\uff11\uff12\uff13", "\u0661-\u0662-\u0663", "\u0967\u0968", "\u00b2\u00b3",
      "5\u00e9", "5-\u00e9", "5-\u65e5", "\u65e5-5", "12/\u65e5", "\u041f-1-2", "\U0001F600-1-2", "1\u20132",
      // Invalid or truncated UTF-8.
      "\xff", "\xc3", "\x80", "12\xe2\x82", "\xe2\x82\xac\xe2", "5\xe2\x82", "$\xa3", "\xa3$", "5\x80",
      "\xed\xa0\x80", "\xf4\x90\x80\x80", "1-\xff-2", "1/\xff", "-\xff", "\xc2\xa3\xc2",
      std::string("1\0002", 3), std::string("\0", 1), std::string("-\0", 2), std::string("1,\0,000", 7),
  };
  // Long digit runs: values far past any integer type, in every shape the
  // passes read.
  for (std::size_t n : {12u, 13u, 19u, 20u, 21u, 40u, 5000u}) {
    // Each length n adds fourteen words built around the same run d. For example, n = 12 gives
    // "$999999999999m" and "999999999999-year".
    std::string d = repeat("9", n);
    words.push_back(d);
    words.push_back(cat({"-", d}));
    words.push_back(cat({"0", d}));
    words.push_back(cat({"1", repeat("0", n)}));
    words.push_back(cat({d, ".", d}));
    words.push_back(cat({d, ",", d}));
    words.push_back(cat({"$", d}));
    words.push_back(cat({d, "\u20ac"}));
    words.push_back(cat({"$", d, "m"}));
    words.push_back(cat({"$", d, ".99"}));
    words.push_back(cat({d, "-", d}));
    words.push_back(cat({d, "-year"}));
    words.push_back(cat({d, "/", d}));
    words.push_back(cat({"R$", d}));
  }
  // Thousands of repeated groups put separators a byte or a few apart across a very long word.
  words.push_back(repeat("1,", 3000));
  words.push_back(repeat("1.", 3000));
  words.push_back(repeat("1.000", 2000));
  words.push_back(cat({repeat("1-", 3000), "1"}));
  words.push_back(cat({repeat("1_", 3000), "1"}));
  words.push_back(cat({repeat("123-", 2000), "4"}));
  words.push_back(repeat("0", 5000));
  words.push_back(repeat("-", 5000));
  words.push_back(repeat(",", 5000));
  words.push_back(cat({"$", repeat("0", 5000), ".00"}));
  words.push_back(repeat("\u20ac", 2000));
  return words;
}

// Valid in, valid out: no pass may cut a character in half.
void expect_valid_if_input_valid(std::string_view in, std::string_view out) {
  // Output only has to be valid when the input was, so invalid input is not checked.
  if (!base::utf8::is_valid(in)) return;
  EXPECT_TRUE(base::utf8::is_valid(out)) << "in: " << in.substr(0, 80);
}

// Runs every entry point of the four passes on one word in one language.
void run_all_passes(std::string_view word, Lang lang) {
  // A pass that declines the word gives nothing to check.
  auto check = [word](const std::optional<std::string>& out) {
    if (out) expect_valid_if_input_valid(word, *out);
  };
  check(nb::numbers(word, lang));
  // number_words returns text and suffix separately, so their concatenation is what must stay
  // valid.
  if (auto s = nb::number_words(word, lang)) expect_valid_if_input_valid(word, s->text + s->suffix);
  expect_valid_if_input_valid(word, nb::spell(word, lang));
  check(cur::currency(word, lang));
  (void)cur::split_symbol(word, lang);
  check(cur::with_scale(word, "million", cur::Currency::Dollar, lang));
  check(rw::dashed_digits::dashed_digits(word, lang));
  (void)rw::dashed_digits::day_month(word, word);
  check(rw::dates::dates(word, lang));

  // Each multi-word entry point gets five word lists: the word alone, the word doubled, the word
  // after "in", after "$5", and before "million".
  const std::string_view singles[] = {word};
  const std::string_view pairs[][2] = {{word, word}, {"in", word}, {"$5", word}, {word, "million"}};
  for (rw::Words words : {rw::Words(singles), rw::Words(pairs[0]), rw::Words(pairs[1]), rw::Words(pairs[2]),
                          rw::Words(pairs[3])}) {
    // ending_in is given both a fixed previous output and the word itself as the previous output.
    for (auto hit : {nb::digit_run(words, lang), nb::ending_in("ending", words, lang),
                     nb::ending_in(word, words, lang), cur::scaled(words, lang)}) {
      if (!hit) continue;
      // A hit must consume from one word up to the whole list.
      EXPECT_GE(hit->consumed, 1u);
      EXPECT_LE(hit->consumed, words.size());
    }
  }
}

// Crosses every hostile word with every language. The trace keeps only the first 40 bytes of long
// words.
TEST(RewriteRobustness, HostileWordsInEveryLanguage) {
  for (const auto& word : hostile_words()) {
    for (Lang lang : all_langs) {
      SCOPED_TRACE(testing::Message() << lang.code() << " " << word.substr(0, 40) << " (" << word.size()
                                      << " bytes)");
      run_all_passes(word, lang);
    }
  }
}

TEST(RewriteRobustness, HugeNumbersAreNotReadButDoNotFail) {
  const std::string huge = repeat("9", 5000);
  // A 5000-digit run is far past any integer type, so the readers must decline it.
  EXPECT_EQ(nb::number_words(huge, Lang::En), std::nullopt);
  EXPECT_EQ(nb::numbers(huge, Lang::En), std::nullopt);
  EXPECT_EQ(cur::currency(cat({"$", huge}), Lang::En), std::nullopt);
  // 2^64 and 2^63 as digit strings: past the limit, no wrap-around.
  EXPECT_EQ(nb::number_words("18446744073709551616", Lang::En), std::nullopt);
  EXPECT_EQ(nb::number_words("9223372036854775808", Lang::En), std::nullopt);
  EXPECT_EQ(nb::number_words("18446744073709551617", Lang::De), std::nullopt);
  // Zero-led runs are spelled whatever their length.
  const std::string zeros = cat({"0", huge});
  // A leading zero makes the run spelled digit by digit, so its length does not stop it.
  auto spelled = nb::numbers(zeros, Lang::En);
  ASSERT_TRUE(spelled);
  // One "zero" for the leading 0 plus " nine" for each of the 5000 nines gives 4 + 5000 * 5 =
  // 25004 bytes.
  EXPECT_EQ(spelled->size(), std::string_view("zero").size() + 5000 * std::string_view(" nine").size());
}

// The English scale form reads back to the value it was made from.
uint64_t read_back_english(std::string_view text) {
  // Numeric tokens collect in current and are moved into total, scaled, at each scale word. For
  // example, "12 million 345 thousand 6" gives 12000000 + 345000 + 6.
  uint64_t total = 0, current = 0;
  std::size_t start = 0;
  // The <= lets the loop read the final token, which ends at the text's end rather than at a
  // space.
  while (start <= text.size()) {
    std::size_t space = text.find(' ', start);
    if (space == std::string_view::npos) space = text.size();
    std::string_view token = text.substr(start, space - start);
    if (token == "billion") {
      total += current * 1'000'000'000;
      current = 0;
    } else if (token == "million") {
      total += current * 1'000'000;
      current = 0;
    } else if (token == "thousand") {
      total += current * 1'000;
      current = 0;
    } else {
      // Every other token must be a number, because stoull throws on anything else and the test
      // would fail.
      current = std::stoull(std::string(token));
    }
    start = space + 1;
  }
  return total + current;
}

TEST(RewriteRobustness, RandomValuesReadBackInEnglish) {
  // A fixed seed makes every failure repeat with the same values.
  std::mt19937_64 rng(20240115);
  // Values stay below 10^12; the check after the loop shows 10^12 itself is declined.
  std::uniform_int_distribution<uint64_t> any_value(0, 999'999'999'999);
  for (int i = 0; i < 20000; ++i) {
    // Mix the whole range with small and round values, where the scale edges are.
    uint64_t v = any_value(rng);
    // Every third value is cut below 100000, and every third is rounded down to whole millions, so
    // small values and exact scale boundaries come up often.
    if (i % 3 == 1) v %= 100'000;
    if (i % 3 == 2) v -= v % 1'000'000;
    std::string written = std::to_string(v);
    SCOPED_TRACE(written);
    auto spoken = nb::number_words(written, Lang::En);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->suffix, "");
    // Values under 1000 and from 1900 to 2099 come back as the digits themselves. Every other
    // value must read back to v.
    if (v < 1000 || (v >= 1900 && v <= 2099)) {
      EXPECT_EQ(spoken->text, written);
    } else {
      EXPECT_EQ(read_back_english(spoken->text), v) << spoken->text;
    }
  }
  EXPECT_EQ(nb::number_words("1000000000000", Lang::En), std::nullopt);
}

// Random texts from pieces the passes react to, through the whole dispatch.
TEST(RewriteRobustness, RandomTextsThroughTheDispatch) {
  // Pieces are appended with no separator, so spaces come only from the space pieces, including
  // the double space that makes an empty word.
  const std::string_view pieces[] = {
      "0", "1", "5", "9", "12", "000", "1999", "-", "+", "_", "/", ".", ",", "!", "\u2026", "$", "\u20ac",
      "\u00a3", "\u00a2", "R$", "R", "k", "m", "bn", "er", "in", "ending", "million", "mi", "bi", "mil",
      "Lt", "Col", "A", "x", "\u00e9", "\u65e5", "\U0001F600", " ", " ", " ", "  ", "\xff", "\xe2\x82",
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 40);
  // The identity fallback leaves every untaken word as it was.
  const auto identity = [](std::string_view w) { return std::string(w); };
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text.append(pieces[pick(rng)]);
    Lang lang = all_langs[static_cast<std::size_t>(i) % all_langs.size()];
    // Each text is rewritten under several rule masks, from single bits to wider combinations.
    for (uint32_t mask : {0x1u, 0x2u, 0x4u, 0x7u, 0x200u, 0x207u, 0x7Fu, 0x3FFu}) {
      SCOPED_TRACE(testing::Message() << lang.code() << " " << mask << " [" << text << "]");
      std::string out = rw::rewrite_text(text, lang, rw::Rules(mask), identity);
      expect_valid_if_input_valid(text, out);
    }
    // With no rules, every word goes to the identity fallback. The split and join must then
    // reproduce the text byte for byte, including invalid UTF-8 and runs of spaces.
    EXPECT_EQ(rw::rewrite_text(text, lang, rw::Rules::none(), identity), text);
  }
}

}  // namespace
