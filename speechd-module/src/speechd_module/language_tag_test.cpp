/*
 * Table-driven checks of languageMatch, isNoLanguage and quotedForLog. Each row runs under
 * SCOPED_TRACE, so a failure names its own input.
 */
#include "speechd_module/language_tag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace speechd_module {
namespace {

// "fr-F" gives 1, not 2: its last subtag "f" is a single letter and is skipped, and "fr" then
// starts "fr-FR". "en-x-private" gives 1 the same way: "private" finds no third voice subtag and
// "x" is skipped.
TEST(LanguageTag, MatchesByLookupOfWholeSubtags) {
  struct {
    std::string_view requested, voice;
    std::size_t want;
  } cases[] = {
      {"fr", "fr-FR", 1},
      {"fr-FR", "fr-FR", 2},
      {"fr-ca", "fr-FR", 1},
      {"pt-BR", "pt-PT", 1},
      {"es-MX", "es-ES", 1},
      {"de-AT", "de-DE", 1},
      {"de-CH", "de-DE", 1},
      {"en-AU", "en-US", 1},
      {"en-gb", "en-GB", 2},
      {"EN_GB", "en-GB", 2},
      {"en_US", "en-us", 2},
      {"zh-Hant-TW", "zh-Hant", 2},
      {"en-x-private", "en-US", 1},
      {"en-US-x-private", "en-US", 2},
      // A subtag is never matched by its first letters, nor a longer one by a shorter.
      {"f", "fr-FR", 0},
      {"e", "en-US", 0},
      {"fra", "fr-FR", 0},
      {"fr-F", "fr-FR", 1},
      {"en", "eng", 0},
      {"de", "fr-FR", 0},
      {"", "en-US", 0},
      {"en", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.requested) + " against " + std::string(c.voice));
    EXPECT_EQ(languageMatch(c.requested, c.voice), c.want);
  }
}

// Only "." and "@" end the name that is compared: "c-x" and "C_US" keep their suffix and fail.
// ".c" leaves an empty name, which is neither "c" nor "posix".
TEST(LanguageTag, KnowsTheCAndPosixLocalesForNoLanguage) {
  struct {
    std::string_view requested;
    bool want;
  } cases[] = {
      {"c", true},        {"C", true},         {"POSIX", true},   {"posix", true}, {"C.UTF-8", true},
      {"c.utf8", true},   {"POSIX@euro", true}, {"", false},       {"ca", false},   {"c-x", false},
      {"en", false},      {"C_US", false},      {".c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(isNoLanguage(c.requested), c.want);
  }
}

TEST(LanguageTag, QuotesAClientValueEscapedAndCut) {
  // Exactly kLogValueBytesMax bytes fit without the ellipsis; the "one byte more" row shows the
  // cut.
  const std::string longest(kLogValueBytesMax, 'a');
  std::string newlines;
  // The expected output of the megabyte row: only its first kLogValueBytesMax line feeds, each
  // shown as \x0a, then the ellipsis.
  for (std::size_t i = 0; i < kLogValueBytesMax; ++i) newlines += "\\x0a";
  struct {
    std::string_view name;
    std::string value, want;
  } cases[] = {
      {"a tag", "de-AT", R"("de-AT")"},
      {"empty", "", R"("")"},
      {"quotes and backslashes", R"(a"b\c)", R"("a\"b\\c")"},
      {"control characters", "a\nb\rc\td\x1b[0m\x7f", R"("a\x0ab\x0dc\x09d\x1b[0m\x7f")"},
      {"a NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"UTF-8 and invalid bytes", "\xc3\xa9\xe2\x80\xae\xff", R"("\xc3\xa9\xe2\x80\xae\xff")"},
      {"the longest kept whole", longest, "\"" + longest + "\""},
      {"one byte more", longest + "b", "\"" + longest + "…\""},
      {"a megabyte of line breaks", std::string(1 << 20, '\n'), "\"" + newlines + "…\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quotedForLog(c.value), c.want);
  }
}

}  // namespace
}  // namespace speechd_module
