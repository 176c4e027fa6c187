/*
 * Tests the catalogue through real files in a temporary folder. The Catalog fixture writes
 * voices.json and loadVoiceCatalog reads it back, checking sort order, canonical comparison and
 * that any malformed element empties the result. Other tests cover identifier encoding and the
 * JSON round trip with hashing. A last test checks sharedVoiceFolder's path and error under
 * changed environment variables, restoring them afterwards.
 */
#include "voice_catalog/voice_catalog.hpp"

#include <cstdlib>
#include <fstream>
#include <unordered_set>

#include <gtest/gtest.h>

#include "velmur_testing/temp_dir.hpp"

namespace voice_catalog {
namespace {

class Catalog : public ::testing::Test {
 protected:
  // Every call overwrites the same voices.json, so one fixture can load several texts in turn.
  std::filesystem::path write(std::string_view text) { return dir_.write("voices.json", text); }

  velmur::testing::TempDir dir_{"voice-catalog"};
};

TEST_F(Catalog, SortsByLocaleThenNameKeepingDuplicatesInFileOrder) {
  const auto voices = loadVoiceCatalog(write(R"([
    {"name": "Zed", "locale": "en-US"},
    {"name": "Anna", "locale": "en-US", "gender": "f"},
    {"name": "Freya", "locale": "en-GB"},
    {"name": "Bo", "locale": "fr-FR"},
    {"name": "Alpha", "locale": "characters"},
    {"name": "Freya", "locale": "en-GB"},
    {"name": "eve", "locale": "en-GB"}
  ])"));
  const std::vector<VoiceDefinition> want = {
      {"Alpha", "characters"}, {"Freya", "en-GB"}, {"Freya", "en-GB"}, {"eve", "en-GB"},
      {"Anna", "en-US"},       {"Zed", "en-US"},   {"Bo", "fr-FR"}};
  EXPECT_EQ(voices, want);
}

TEST_F(Catalog, ComparesCanonicalFormsNotBytes) {
  // "É" decomposed (E + U+0301) sorts as the precomposed U+00C9, after "Z".
  const auto voices = loadVoiceCatalog(
      write("[{\"name\": \"E\xCC\x81mile\", \"locale\": \"fr\"}, {\"name\": \"Zoe\", \"locale\": \"fr\"}]"));
  ASSERT_EQ(voices.size(), 2u);
  // In raw bytes the decomposed name starts with E and would sort before Zoe, so Zoe coming first
  // proves the NFC comparison.
  EXPECT_EQ(voices[0].name, "Zoe");
}

TEST_F(Catalog, AnyBadElementEmptiesTheCatalogue) {
  // The cases cover a missing key, a non-string value, a non-object element, a top-level object,
  // truncated JSON and a null name.
  for (std::string_view text : {
           R"([{"name": "A", "locale": "en"}, {"name": "B"}])",
           R"([{"name": 5, "locale": "en"}])",
           R"([{"name": "A", "locale": "en"}, "B"])",
           R"({"name": "A", "locale": "en"})",
           R"([{"name": "A", "locale": "en"})",
           R"([{"name": null, "locale": "en"}])",
       }) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(loadVoiceCatalog(write(text)).empty());
  }
  // An unopenable path takes the early return before any decoding.
  EXPECT_TRUE(loadVoiceCatalog("/nonexistent/voices.json").empty());
}

TEST(VoiceDefinition, IdentifierPercentEncodesAllButLettersMarksAndNumbers) {
  struct Case {
    std::string_view name, id;
  } cases[] = {
      {"Freya2", "com.tarvo.velmurmac.voice.Freya2"},
      {"Mary Ann", "com.tarvo.velmurmac.voice.Mary%20Ann"},
      {"Jean-Luc", "com.tarvo.velmurmac.voice.Jean%2DLuc"},
      {"Zoë", "com.tarvo.velmurmac.voice.Zoë"},
      {"E\xCC\x81", "com.tarvo.velmurmac.voice.E\xCC\x81"},  // a combining mark stays
      {"a.b_c/d", "com.tarvo.velmurmac.voice.a%2Eb%5Fc%2Fd"},
      {"日本", "com.tarvo.velmurmac.voice.日本"},
      {"a😀", "com.tarvo.velmurmac.voice.a%F0%9F%98%80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((VoiceDefinition{std::string(c.name), "en"}.id()), c.id);
  }
}

TEST(VoiceDefinition, EncodesNameThenLocaleAndHashesBoth) {
  const VoiceDefinition v{"Freya", "en-GB"};
  // The dump puts name before locale, with no spaces.
  EXPECT_EQ(v.toJson(), R"({"name":"Freya","locale":"en-GB"})");
  const auto decoded = decodeVoiceDefinitions("[" + v.toJson() + "]");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->at(0), v);
  // The duplicate v collapses, while the differing locale adds a second element.
  std::unordered_set<VoiceDefinition> set{v, v, {"Freya", "en-US"}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(SharedVoiceFolder, IsModelsInTheGroupContainerOrTheDomainError) {
  const char* oldXdg = std::getenv("XDG_DATA_HOME");
  // The values are copied because later setenv and unsetenv calls may invalidate the pointers
  // getenv returned.
  const std::string savedXdg = oldXdg ? oldXdg : "";
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";

  setenv("XDG_DATA_HOME", "/srv/data", 1);
  const auto folder = sharedVoiceFolder();
  // parent_path() drops only the empty component after the trailing separator, which leaves the
  // Models folder itself.
  EXPECT_EQ(folder.parent_path(), "/srv/data/VELMURTEAM.group.com.tarvo.velmurmac/Models");
  EXPECT_EQ(folder.parent_path().filename(), "Models");

  unsetenv("XDG_DATA_HOME");
  // With neither variable set no container can be found, so the call must throw DomainError.
  unsetenv("HOME");
  try {
    sharedVoiceFolder();
    ADD_FAILURE() << "no error without a home";
  } catch (const DomainError& e) {
    EXPECT_EQ(e.domain(), "VelmurMac");
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.localizedDescription(), "The shared voice folder is unavailable.");
  }
  // Each variable is restored, and one that was absent is unset again, so later tests see the
  // original environment.
  oldXdg ? setenv("XDG_DATA_HOME", savedXdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
  oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace voice_catalog
