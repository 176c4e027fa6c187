#include "speechd_module/language_tag.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace speechd_module {
namespace {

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

}  // namespace
}  // namespace speechd_module
