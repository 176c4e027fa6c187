/*
 * Tests the settings parsers, the model language warning and `apply` with normalisation off. The
 * error messages are compared word for word, including whether the quoted input was trimmed.
 * Language codes, the off keywords and rule lists are each checked for trimming, case folding and
 * rejection.
 */
#include "preprocess/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using vtts::preprocess::Lang;
using vtts::preprocess::Normalize;
using vtts::preprocess::rewrite::Rules;

// An empty `want` means an InvalidArgument error is expected. U+3000 is trimmed as White_Space.
// "none" and "off" fail here because only Normalize::from_str accepts them.
TEST(Lang, FromStrTrimsAndLowerCases) {
  struct Case {
    std::string_view in;
    std::optional<Lang::Value> want;
    std::string_view error;
  } cases[] = {
      {"en", Lang::En, ""},
      {" EN ", Lang::En, ""},
      {"\tFr\u3000", Lang::Fr, ""},
      {"pt", Lang::Pt, ""},
      {"english", {}, "unsupported language code: english; expected en, fr, de, es, pt, or none to skip normalization"},
      {"", {}, "unsupported language code: ; expected en, fr, de, es, pt, or none to skip normalization"},
      {" PT-BR ", {}, "unsupported language code:  PT-BR ; expected en, fr, de, es, pt, or none to skip normalization"},
      {"none", {}, "unsupported language code: none; expected en, fr, de, es, pt, or none to skip normalization"},
      {"off", {}, "unsupported language code: off; expected en, fr, de, es, pt, or none to skip normalization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Lang::from_str(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->value(), *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), vtts::Error::Kind::InvalidArgument);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

// Every spelling of off equals Normalize::off() with no rule bits, and a language code brings the
// default mask 0x7F.
TEST(Normalize, FromStr) {
  for (std::string_view off : {"off", "NONE", "  None ", "oFF\n"}) {
    SCOPED_TRACE(off);
    auto n = Normalize::from_str(off);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, Normalize::off());
    EXPECT_EQ(n->rules.bits(), 0u);
  }
  auto de = Normalize::from_str(" De ");
  ASSERT_TRUE(de.has_value());
  EXPECT_EQ(de->lang, Lang(Lang::De));
  EXPECT_EQ(de->rules.bits(), 0x7Fu);

  // The error quotes the trimmed, lower-cased code.
  auto bad = Normalize::from_str(" PT-BR ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "unsupported language code: pt-br; expected en, fr, de, es, pt, or none to skip normalization");
}

// `names` is the rule list in Rule order, as the error message joins it; `quoted` is the single
// piece the error names, which is empty for "numbers,,urls" and "numbers,".
TEST(Rules, FromStr) {
  const std::string names =
      "numbers, currency, dashed-digits, emails, urls, abbreviations, elongations, phones, times, dates";
  struct Case {
    std::string_view in;
    std::optional<uint32_t> want;
    std::string_view quoted;
  } cases[] = {
      {"ALL", 0x3FF, ""},
      {"default", 0x7F, ""},
      {" none ", 0, ""},
      {"off", 0, ""},
      {"Numbers, URLS", 0x11, ""},
      {"numbers,numbers", 0x1, ""},
      {"dates,phones,times", 0x380, ""},
      {"numbers,,urls", {}, ""},
      {"numbers,", {}, ""},
      {"default,phones", {}, "default"},
      {"numbers, bogus ,urls", {}, " bogus "},
      {"", {}, ""},
      {"all,numbers", {}, "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Rules::from_str(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->bits(), *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), fmt::format("unknown rewrite rule: {}; expected default, all, "
                                                     "none, or any of: {}",
                                                     c.quoted, names));
    }
  }
}

// Codes are compared exactly, so {"FR"} still warns for fr, while an empty model list or
// normalisation off gives no warning.
TEST(Normalize, LanguageWarning) {
  Normalize fr{Rules::defaults(), Lang::Fr};
  std::vector<std::string> en_de = {"en", "de"};
  std::vector<std::string> en_fr = {"en", "fr"};
  std::vector<std::string> caps = {"FR"};
  EXPECT_EQ(fr.language_warning(en_de), "text is normalized as fr, but the model was trained for en, de");
  EXPECT_EQ(fr.language_warning(en_fr), std::nullopt);
  EXPECT_EQ(fr.language_warning({}), std::nullopt);
  EXPECT_EQ(fr.language_warning(caps), "text is normalized as fr, but the model was trained for FR");
  EXPECT_EQ(Normalize::off().language_warning(en_de), std::nullopt);
}

// Matching data pointers prove that normalisation off returns a view of the input and does not
// copy it into `storage`.
TEST(Normalize, ApplyOffReturnsTheSameText) {
  std::string storage;
  std::string_view text = "  Hello 42 ";
  std::string_view out = Normalize::off().apply(text, storage);
  EXPECT_EQ(out.data(), text.data());
  EXPECT_EQ(out.size(), text.size());
}

}  // namespace
