// The demo model folder the build writes into the application bundle: each
// voice of the catalogue is a voice of its own, which the engine loads and
// which sounds different from every other.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmur_testing/temp_dir.hpp"
#include "voice_catalog/voice_catalog.hpp"
#include "vtts.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool collect(const float* samples, std::size_t count, void* user) {
  auto* out = static_cast<std::vector<float>*>(user);
  out->insert(out->end(), samples, samples + count);
  return true;
}

TEST(DemoModels, EachCatalogueVoiceIsOneOfItsOwnThatLoadsAndSoundsDifferent) {
  const fs::path resources = fs::path(VELMUR_APP_BUNDLE) / "Contents" / "Resources";
  const auto catalog = voice_catalog::loadVoiceCatalog(resources / "voices.json");
  ASSERT_EQ(catalog.size(), 7u);
  // Loading compiles the graphs beside their packages: a copy keeps the bundle as built.
  const velmur::testing::TempDir temp("velmur-demo-models");
  const fs::path models = temp.path() / "Models";
  fs::copy(resources / "Models", models, fs::copy_options::recursive);

  std::map<std::string, std::string> bytes;
  for (const auto& entry : catalog) {
    const fs::path file = models / "voices" / (entry.name + ".safetensors");
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    bytes[entry.name] = readFile(file);
  }

  VttsHandle* engine = vtts_new(models.c_str(), 0, "en");
  ASSERT_NE(engine, nullptr) << vtts_last_error(nullptr);
  std::set<std::string> listed;
  for (const char* v = vtts_voices(engine); *v != '\0'; v += std::strlen(v) + 1) listed.insert(v);
  std::map<std::string, std::vector<float>> audio;
  for (const auto& entry : catalog) {
    SCOPED_TRACE(entry.name);
    EXPECT_TRUE(listed.contains(entry.name));
    ASSERT_TRUE(vtts_set_voice(engine, entry.name.c_str())) << vtts_last_error(engine);
    VttsStats stats{};
    ASSERT_TRUE(vtts_speak(engine, "Hello.", collect, &audio[entry.name], &stats)) << vtts_last_error(engine);
    EXPECT_FALSE(audio[entry.name].empty());
  }
  vtts_free(engine);

  for (auto a = catalog.begin(); a != catalog.end(); ++a) {
    for (auto b = std::next(a); b != catalog.end(); ++b) {
      SCOPED_TRACE(a->name + " and " + b->name);
      EXPECT_NE(bytes[a->name], bytes[b->name]);
      EXPECT_NE(audio[a->name], audio[b->name]);
    }
  }
}

}  // namespace
