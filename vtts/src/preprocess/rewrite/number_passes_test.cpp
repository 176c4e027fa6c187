// The number, currency, dashed-digit and date passes through the word
// dispatch, with the default and the full rule mask. The dispatch tests use a
// fallback that returns each word unchanged, so they do not depend on the
// character pass; the last test runs the whole of normalize_text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "preprocess/normalize.hpp"
#include "preprocess/rewrite/rewrite.hpp"

namespace {

namespace rw = vtts::preprocess::rewrite;
using vtts::preprocess::Lang;

std::string identity(std::string_view word) { return std::string(word); }

struct SampleCase {
  Lang lang;
  std::string_view text;
  std::string_view want_default;  // mask 0x7F
  std::string_view want_all;      // mask 0x3FF
};

const SampleCase samples[] = {
    {Lang::En,
     "It costs $5 million, or \u00a31.50 each; call 0171 234 5678 ending in -4321. "
     "Born 12/25/2024 at 555-123-4567 for -$5 and 1,000 people.",
     "It costs 5 million dollars, or 1 pound and 50 cents each; call zero one seven one, two three four, "
     "five six seven eight ending in four three two one. Born 12/25/2024 at 555 123 4 5 6 7 for minus 5 "
     "dollars and 1 thousand people.",
     "It costs 5 million dollars, or 1 pound and 50 cents each; call zero one seven one, two three four, "
     "five six seven eight ending in four three two one. Born 12-25 2024 at 555 123 4 5 6 7 for minus 5 "
     "dollars and 1 thousand people."},
    {Lang::Fr, "Le billet co\u00fbte 5,50\u20ac et 1000000\u20ac ; -1500 \u00e0 3,5 du 10-12 et 2000000$ le 1/2/24.",
     "Le billet co\u00fbte 5 euros et 50 centimes et 1 million d'euros ; moins mille 500 \u00e0 3 virgule 5 "
     "du 10 \u00e0 12 et 2 millions de dollars le 1/2/24.",
     "Le billet co\u00fbte 5 euros et 50 centimes et 1 million d'euros ; moins mille 500 \u00e0 3 virgule 5 "
     "du 10 \u00e0 12 et 2 millions de dollars le 1-2 24."},
    {Lang::De, "Es kostet 1.000\u20ac oder 5,50\u20ac, am 2024-01-15 sind es 2.000.000 Leute und 1-5 Kinder mit 12_34_56.",
     "Es kostet ein Tausend Euro oder 5 Komma 50 Euro, am 2024-01-15 sind es 2 Millionen Leute und 1 bis 5 "
     "Kinder mit 12 Unterstrich 34 Unterstrich 56.",
     "Es kostet ein Tausend Euro oder 5 Komma 50 Euro, am 2024-01-15 sind es 2 Millionen Leute und 1 bis 5 "
     "Kinder mit 12 Unterstrich 34 Unterstrich 56."},
    {Lang::Es, "Cuesta \u20ac1 mill\u00f3n y 2000000000$, el 1er d\u00eda, 3.er, 05 y 2.500,75.",
     "Cuesta 1 mill\u00f3n de euros y 2 mil millones de d\u00f3lares, el primer d\u00eda, tercer, cero cinco y "
     "2 mil 500 coma 75.",
     "Cuesta 1 mill\u00f3n de euros y 2 mil millones de d\u00f3lares, el primer d\u00eda, tercer, cero cinco y "
     "2 mil 500 coma 75."},
    {Lang::Pt, "Paguei R$20 e R$5 mi, ou R$1000000 por 3,5 kg com +351 21 e 1000 anos.",
     "Paguei 20 reais e 5 milh\u00f5es de reais, ou 1 milh\u00e3o de reais por 3 v\u00edrgula 5 kg com mais "
     "tr\u00eas cinco um, dois um e mil anos.",
     "Paguei 20 reais e 5 milh\u00f5es de reais, ou 1 milh\u00e3o de reais por 3 v\u00edrgula 5 kg com mais "
     "tr\u00eas cinco um, dois um e mil anos."},
    // Other scripts pass through untouched around the rewritten words.
    {Lang::En, "\u041f\u0440\u0438\u0432\u0435\u0442 5000 \u65e5\u672c $3 \u0663\u0664\u0665 \U0001F600",
     "\u041f\u0440\u0438\u0432\u0435\u0442 5 thousand \u65e5\u672c 3 dollars \u0663\u0664\u0665 \U0001F600",
     "\u041f\u0440\u0438\u0432\u0435\u0442 5 thousand \u65e5\u672c 3 dollars \u0663\u0664\u0665 \U0001F600"},
};

TEST(NumberPassesDispatch, MultilingualSampleWithDefaultAndAllMasks) {
  for (const auto& s : samples) {
    SCOPED_TRACE(testing::Message() << s.lang.code() << ": " << s.text);
    EXPECT_EQ(rw::rewrite_text(s.text, s.lang, rw::Rules::defaults(), identity), s.want_default);
    EXPECT_EQ(rw::rewrite_text(s.text, s.lang, rw::Rules::all(), identity), s.want_all);
  }
}

TEST(NumberPassesDispatch, WordsNoPassTakesStayUnchanged) {
  const std::string_view text = "plain words, and/or x-y ... caf\u00e9 A-B 12a 1.2.3 ++ -- \u20ac";
  for (auto lang : vtts::preprocess::all_langs) {
    for (auto rules : {rw::Rules(0x7), rw::Rules(0x207)}) {  // the four passes built here
      SCOPED_TRACE(testing::Message() << lang.code() << " " << rules.bits());
      EXPECT_EQ(rw::rewrite_text(text, lang, rules, identity), text);
    }
  }
}

TEST(NumberPassesDispatch, EarlierPassWinsAndClearingItsBitHandsOver) {
  // Numbers reads -5 before currency could; the dashed-digit pass sees
  // 1-2-3 only when numbers is off (numbers gives nothing for it anyway).
  EXPECT_EQ(rw::rewrite_word("1-2-3", Lang::En, rw::Rules(0x5)), "1 2 3");
  // With numbers on, 10-12 is a range; with it off, one hyphen is too few for
  // the dashed-digit pass.
  EXPECT_EQ(rw::rewrite_word("10-12", Lang::En, rw::Rules(0x5)), "10 to 12");
  EXPECT_EQ(rw::rewrite_word("10-12", Lang::En, rw::Rules(0x4)), std::nullopt);
  // A currency amount is not a number word, so numbers passes it on.
  EXPECT_EQ(rw::rewrite_word("$5", Lang::En, rw::Rules(0x3)), "5 dollars");
  EXPECT_EQ(rw::rewrite_word("$5", Lang::En, rw::Rules(0x1)), std::nullopt);
  // The scaled amount needs the currency bit; without it digit runs are tried.
  EXPECT_EQ(rw::rewrite_text("$5 million", Lang::En, rw::Rules(0x1), identity), "$5 million");
  EXPECT_EQ(rw::rewrite_text("$5 million", Lang::En, rw::Rules(0x3), identity), "5 million dollars");
  // Dates only under their own bit.
  EXPECT_EQ(rw::rewrite_word("12/25", Lang::En, rw::Rules::defaults()), std::nullopt);
  EXPECT_EQ(rw::rewrite_word("12/25", Lang::En, rw::Rules(0x200)), "12-25");
}

TEST(NumberPassesDispatch, MultiWordHitBecomesThePreviousOutput) {
  // The digit run's text is the last output when "in" is reached; it is not
  // "ending", so ending_in does not fire.
  EXPECT_EQ(rw::rewrite_text("1 2 3 in -42", Lang::En, rw::Rules::defaults(), identity),
            "one, two, three in minus 42");
  EXPECT_EQ(rw::rewrite_text("ends in -42 now", Lang::En, rw::Rules::defaults(), identity),
            "ends in four two now");
}

// Through the character pass too: spaced currency signs join their amounts,
// French digit groups and Portuguese "R$ 20" close up, " ; " becomes ", ".
TEST(NumberPassesDispatch, MultilingualSampleThroughNormalizeText) {
  const SampleCase cases[] = {
      {Lang::En, "Pay 5 \u20ac or \u00a51000 on 10-12 May, or $2.5bn in 12/25/2024.",
       "Pay 5 euros or 1 thousand yen on 10 to 12 May, or 2 point 5 billion dollars in 12/25/2024.",
       "Pay 5 euros or 1 thousand yen on 10 to 12 May, or 2 point 5 billion dollars in 12-25 2024."},
      {Lang::Fr, "Le billet co\u00fbte 5,50 \u20ac et 1 000 000 \u20ac ; -1500 le 1/2/24.",
       "Le billet co\u00fbte 5 euros et 50 centimes et 1 million d'euros, moins mille 500 le 1/2/24.",
       "Le billet co\u00fbte 5 euros et 50 centimes et 1 million d'euros, moins mille 500 le 1-2 24."},
      {Lang::De, "Es kostet 1.000 \u20ac, am 2024-01-15 mit 12_34_56.",
       "Es kostet ein Tausend Euro, am 2024-01-15 mit 12 Unterstrich 34 Unterstrich 56.",
       "Es kostet ein Tausend Euro, am 2024-01-15 mit 12 Unterstrich 34 Unterstrich 56."},
      {Lang::Es, "Cuesta \u20ac1 mill\u00f3n, el 1er d\u00eda.",
       "Cuesta 1 mill\u00f3n de euros, el primer d\u00eda.", "Cuesta 1 mill\u00f3n de euros, el primer d\u00eda."},
      {Lang::Pt, "Paguei R$ 20 e R$5 mi com +351 21.",
       "Paguei 20 reais e 5 milh\u00f5es de reais com mais tr\u00eas cinco um, dois um.",
       "Paguei 20 reais e 5 milh\u00f5es de reais com mais tr\u00eas cinco um, dois um."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lang.code() << ": " << c.text);
    EXPECT_EQ(vtts::preprocess::normalize_text(c.text, c.lang, rw::Rules::defaults()), c.want_default);
    EXPECT_EQ(vtts::preprocess::normalize_text(c.text, c.lang, rw::Rules::all()), c.want_all);
  }
}

}  // namespace
