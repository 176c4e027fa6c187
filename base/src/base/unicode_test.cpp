#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace {

using base::utf8::encode;
namespace u = base::unicode;

TEST(Unicode, PropertiesTable) {
  struct Case {
    char32_t c;
    bool space, alpha, numeric, upper, lower;
  } cases[] = {
      {U' ', true, false, false, false, false},
      {U'\t', true, false, false, false, false},
      {0x85, true, false, false, false, false},    // NEXT LINE
      {0xA0, true, false, false, false, false},    // NO-BREAK SPACE
      {0x3000, true, false, false, false, false},  // IDEOGRAPHIC SPACE
      {0x200B, false, false, false, false, false}, // ZERO WIDTH SPACE is not White_Space
      {U'a', false, true, false, false, true},
      {U'Z', false, true, false, true, false},
      {0xE9, false, true, false, false, true},     // é
      {0x3B1, false, true, false, false, true},    // α
      {0x4E00, false, true, false, false, false},  // CJK ideograph: alphabetic, caseless
      {U'7', false, false, true, false, false},
      {0x0663, false, false, true, false, false},  // ARABIC-INDIC DIGIT THREE (Nd)
      {0x2163, false, true, true, true, false},    // ROMAN NUMERAL FOUR (Nl, Other_Uppercase)
      {0xB2, false, false, true, false, false},    // SUPERSCRIPT TWO (No)
      {0xBD, false, false, true, false, false},    // VULGAR FRACTION ONE HALF (No)
      {0x2460, false, false, true, false, false},  // CIRCLED DIGIT ONE (No)
      {0xAA, false, true, false, false, true},     // FEMININE ORDINAL INDICATOR
      {U'$', false, false, false, false, false},
      {0x110000, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.c));
    EXPECT_EQ(u::is_white_space(c.c), c.space);
    EXPECT_EQ(u::is_alphabetic(c.c), c.alpha);
    EXPECT_EQ(u::is_numeric(c.c), c.numeric);
    EXPECT_EQ(u::is_uppercase(c.c), c.upper);
    EXPECT_EQ(u::is_lowercase(c.c), c.lower);
    EXPECT_EQ(u::is_alphanumeric(c.c), c.alpha || c.numeric);
  }
}

TEST(Unicode, FullCaseMappings) {
  struct Case {
    std::string_view in, upper, lower;
  } cases[] = {
      {"straße", "STRASSE", "straße"},
      {"\u0130", "\u0130", "i\u0307"},          // capital I with dot above
      {"ǅ", "Ǆ", "ǆ"},                           // titlecase digraph
      {"ŉ", "ʼN", "ŉ"},                          // one-to-two upper mapping
      {"ΟΔΟΣ", "ΟΔΟΣ", "οδος"},                  // final sigma at the end of a word
      {"Σ", "Σ", "σ"},                           // a lone capital sigma is not final
      {"ÉCOLE été", "ÉCOLE ÉTÉ", "école été"},
      {"ﬁ", "FI", "ﬁ"},                          // ligature expands on upper-casing
      {"abc123", "ABC123", "abc123"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(u::to_upper(c.in), c.upper);
    EXPECT_EQ(u::to_lower(c.in), c.lower);
  }
  EXPECT_EQ(u::to_upper(U'ß'), U"SS");
  EXPECT_EQ(u::to_lower(char32_t{0x130}), U"i\u0307");
}

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  EXPECT_EQ(u::trim("\u3000 en\u0085\t"), "en");
  EXPECT_EQ(u::trim("   "), "");
  EXPECT_EQ(u::trim("a b"), "a b");
  EXPECT_EQ(u::trim_start(" \u00A0x "), "x ");
  EXPECT_EQ(u::trim_end(" x\u2003"), " x");
}

}  // namespace
