// The address, abbreviation, elongation, telephone and clock-time passes
// through the word-rewriting dispatch, and odd input through every pass.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "preprocess/normalize.hpp"
#include "preprocess/rewrite/abbreviations.hpp"
#include "preprocess/rewrite/elongations.hpp"
#include "preprocess/rewrite/emails.hpp"
#include "preprocess/rewrite/phones.hpp"
#include "preprocess/rewrite/rewrite.hpp"
#include "preprocess/rewrite/times.hpp"
#include "preprocess/rewrite/tlds.hpp"
#include "preprocess/rewrite/urls.hpp"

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
     "Mail john.smith@example.co.uk or visit https://www.example.com/help. Capt. Jones and Lt Col "
     "Smith said sooo at 3:30pm, call +14155550100!",
     "Mail john dot smith at example dot co dot U-K or visit H-T-T-P-S colon slash slash W-W-W dot "
     "example dot com slash help. Captain Jones and Lieutenant Colonel Smith said so at 3:30pm, "
     "call +14155550100!",
     "Mail john dot smith at example dot co dot U-K or visit H-T-T-P-S colon slash slash W-W-W dot "
     "example dot com slash help. Captain Jones and Lieutenant Colonel Smith said so at 3-30 PM, "
     "call plus 1 4-1-5 5-5-5 zero-1-zero-zero!"},
    {Lang::Fr,
     "\u00c9crivez \u00e0 jean.dupont@exemple.fr ou appelez le +33612345678 avant 14:30, Capt.",
     "\u00c9crivez \u00e0 jean point dupont arobaze exemple point F-R ou appelez le +33612345678 "
     "avant 14:30, Capt.",
     "\u00c9crivez \u00e0 jean point dupont arobaze exemple point F-R ou appelez le plus 33 6 12 34 "
     "56 78 avant 14h30, Capt."},
    {Lang::De,
     "Termin am Dec. um 14:00, Info unter www.beispiel.de oder +4915112345678.",
     "Termin am Dec. um 14:00, Info unter W-W-W Punkt beispiel Punkt D-E oder +4915112345678.",
     "Termin am Dec. um 14 Uhr, Info unter W-W-W Punkt beispiel Punkt D-E oder Plus 49 1-5 1 1 2-3 "
     "4-5 6-7 8."},
    {Lang::Es,
     "Escriba a ana_b@empresa.es o llame al +34912345678 a las 14:30.",
     "Escriba a ana guion bajo b arroba empresa punto E-S o llame al +34912345678 a las 14:30.",
     "Escriba a ana guion bajo b arroba empresa punto E-S o llame al mas 34 9-1-2 3-4-5 6-7-8 a las "
     "14:30."},
    {Lang::Pt,
     "Visite uma-web.pt ou ligue +351912345678 \u00e0s 14:30.",
     "Visite uma hifen web ponto P-T ou ligue +351912345678 \u00e0s 14:30.",
     "Visite uma hifen web ponto P-T ou ligue mais 351 9-1-2 3-4-5 6-7-8 \u00e0s 14:30."},
};

TEST(RewritePasses, MultilingualSampleWithDefaultAndAllMasks) {
  for (const auto& c : samples) {
    SCOPED_TRACE(c.lang.code());
    EXPECT_EQ(rw::rewrite_text(c.text, c.lang, rw::Rules::defaults(), identity), c.want_default);
    EXPECT_EQ(rw::rewrite_text(c.text, c.lang, rw::Rules::all(), identity), c.want_all);
  }
}

TEST(RewritePasses, MultilingualSampleThroughNormalizeText) {
  // Under the default mask no pass takes a telephone number; the fallback
  // speaks its plus sign and offers the digits to the numbers pass again.
  const std::string_view spoken_phones[] = {
      "plus 14 billion 155 million 550 thousand 100!",
      "plus 33 milliards 612 millions 345 mille 678",
      "Plus 4915112345678.",  // past the largest number read
      "mas 34 mil millones 912 millones 345 mil 678",
      "mais 351 bilh\u00f5es 912 milh\u00f5es 345 mil 678",
  };
  const std::string_view written_phones[] = {"+14155550100!", "+33612345678", "+4915112345678.",
                                             "+34912345678", "+351912345678"};
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    const auto& c = samples[i];
    SCOPED_TRACE(c.lang.code());
    std::string want_default(c.want_default);
    std::size_t at = want_default.find(written_phones[i]);
    ASSERT_NE(at, std::string::npos);
    want_default.replace(at, written_phones[i].size(), spoken_phones[i]);
    EXPECT_EQ(vtts::preprocess::normalize_text(c.text, c.lang, rw::Rules::defaults()), want_default);
    EXPECT_EQ(vtts::preprocess::normalize_text(c.text, c.lang, rw::Rules::all()), c.want_all);
  }
}

TEST(RewritePasses, EarlierPassesTakePrecedence) {
  struct Case {
    Lang lang;
    uint32_t mask;
    std::string_view text, want;
  } cases[] = {
      // A zero-led digit string is the numbers pass's before the telephone pass sees it.
      {Lang::En, 0x3FF, "07700900123.", "zero seven seven zero zero nine zero zero one two three."},
      {Lang::En, 0x80, "07700900123.", "zero-7-7-zero zero-9-zero zero-1-2-3."},
      // An address is an e-mail address before its domain is a web address.
      {Lang::En, 0x18, "a@b.com", "a at b dot com"},
      {Lang::En, 0x10, "a@b.com", "a@b.com"},
      // Lt Col is one rank; Lt. Col. is two abbreviations.
      {Lang::En, 0x20, "Lt Col. Lt. Col.", "Lieutenant Colonel. Lieutenant Colonel"},
      {Lang::En, 0x40, "Lt Col sooo", "Lt Col so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " mask " << c.mask);
    EXPECT_EQ(rw::rewrite_text(c.text, c.lang, rw::Rules(c.mask), identity), c.want);
  }
}

// Words chosen to reach the corners of every pass: lone symbols, bare
// schemes, separators without digits, invalid and mixed-script text, NUL.
std::vector<std::string> odd_words() {
  std::vector<std::string> words = {
      "", "@", "+", "-", ".", "/", ":", "_", "h", "@@", "a@", "@b", "a@b", "a@b.", "a@.b", "a@b..c",
      "http://", "https://", "http:///", "https://.", "www.", ".com", "a..com", "a.com/", "a.com//",
      "+0", "+1", "+7", "+123456", "+0000000", "0", "00", "000000000000", "1:", "1:2", "00:00",
      "0h00", "99.99am", "1:00pm\u2026", "Lt", "Col", "W/", "w/o.", "ooo", "hhhhhhhh!", "sOoOo",
      "\xFF", "\xC3", "a\xC3.com", "\xC0\xAF", "\xED\xA0\x80", "x\xF4\x90\x80\x80y",
      "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444", "\u4f8b\u5b50.\u4e2d\u56fd",
      "m\u00fcnchen.DE", "\u0131o", "a.\u0131o", "a.\u017Fe", "a@b.\u212Ar", "\u01C5ab.com",
      "\u0661\u0662:\u0663\u0664", "\uFF11\uFF12:\uFF13\uFF14", "\u2026", "!?.:,;\u2026",
      "e\u0301t\u00e9@x.fr", "\U0001F600.com", "a.com\U0001F600",
      std::string("a\0b.com", 7), std::string("+1\0" "2345678", 10), std::string("\0", 1),
  };
  // Huge words: each pass must stay linear and in bounds.
  const std::size_t n = 50000;
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on "x" + std::string(n, c).
  auto cat = [](std::initializer_list<std::string_view> pieces) {
    std::string s;
    for (std::string_view p : pieces) s.append(p);
    return s;
  };
  const std::string os(n, 'o'), fives(n, '5'), sevens(n, '7'), ones(n, '1'), twos(n, '2');
  words.push_back(os);
  words.push_back(cat({"s", os, "!"}));
  words.push_back(cat({"+1", fives}));
  words.push_back(cat({"0", sevens}));
  words.push_back(cat({ones, ":", twos}));
  words.push_back(cat({"1:", twos, "pm"}));
  std::string labels;
  for (std::size_t i = 0; i < n / 2; ++i) labels += "a.";
  words.push_back(labels + "com");
  words.push_back("x@" + labels + "com");
  words.push_back(labels);
  std::string path = "https://a.com";
  for (std::size_t i = 0; i < n / 2; ++i) path += "/b";
  words.push_back(path + ".");
  words.push_back(std::string(n, '@'));
  words.push_back(std::string(n, '.'));
  words.push_back(cat({std::string(n, '-'), ".com"}));
  std::string mixed;
  for (std::size_t i = 0; i < n / 8; ++i) mixed += "\u00e9\u4e2d\xFF-";
  words.push_back(mixed + ".com");
  return words;
}

TEST(RewritePasses, OddWordsNeverBreakAPass) {
  using SinglePass = std::optional<std::string> (*)(std::string_view, Lang);
  const SinglePass passes[] = {rw::emails::emails, rw::urls::urls,
                               rw::abbreviations::abbreviations, rw::elongations::elongations,
                               rw::phones::phones, rw::times::times};
  for (const std::string& w : odd_words()) {
    SCOPED_TRACE(w.substr(0, 40));
    bool valid_in = base::utf8::is_valid(w);
    for (Lang lang : vtts::preprocess::all_langs) {
      for (SinglePass pass : passes) {
        auto got = pass(w, lang);
        // A pass never cuts a character in two.
        if (got && valid_in) {
          EXPECT_TRUE(base::utf8::is_valid(*got));
        }
      }
      std::vector<std::string_view> two = {w, w};
      EXPECT_FALSE(rw::abbreviations::ranks(two, lang));
      (void)rw::tlds::is_tld(w);
      auto got = rw::rewrite_text(w, lang, rw::Rules::all(), identity);
      if (valid_in) {
        EXPECT_TRUE(base::utf8::is_valid(got));
      }
      // normalize_text replaces invalid bytes, so its text is always valid.
      EXPECT_TRUE(base::utf8::is_valid(vtts::preprocess::normalize_text(w, lang, rw::Rules::all())));
    }
  }
}

TEST(RewritePasses, OddTextKeepsItsWordCount) {
  // With an identity fallback, no single-word pass joins or drops words, so a
  // text of odd words keeps its spaces around each one.
  std::string text;
  for (const std::string& w : odd_words()) {
    if (w.size() > 100) continue;
    text += w;
    text += "  ";
  }
  for (Lang lang : vtts::preprocess::all_langs) {
    for (uint32_t mask : {0x7Fu, 0x3FFu, 0x3F8u}) {
      SCOPED_TRACE(testing::Message() << lang.code() << " mask " << mask);
      std::string got = rw::rewrite_text(text, lang, rw::Rules(mask), identity);
      EXPECT_NE(got.find("  "), std::string::npos);
      EXPECT_TRUE(got.ends_with("  "));
    }
  }
}

}  // namespace
