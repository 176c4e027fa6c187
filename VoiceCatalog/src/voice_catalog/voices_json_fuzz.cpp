// The voice catalogue (voices.json) on arbitrary bytes, as text and as the
// file the catalogue loads. Checks what callers rely on: the loaded file holds
// exactly the decoded voices (reordered), every voice prints as JSON that
// decodes back to it, and its identifier carries the prefix. The file lives
// in a folder made once per process and is rewritten for every input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmur_testing/temp_dir.hpp"
#include "voice_catalog/voice_catalog.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const velmur::testing::TempDir scratch("velmur-fuzz");
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const auto decoded = voice_catalog::decodeVoiceDefinitions(json);

  auto loaded = voice_catalog::loadVoiceCatalog(scratch.write("voices.json", json));
  if (!decoded) {
    check(loaded.empty());
    return 0;
  }
  check(std::is_permutation(loaded.begin(), loaded.end(), decoded->begin(), decoded->end()));
  for (const auto& voice : *decoded) {
    const auto again = voice_catalog::decodeVoiceDefinitions("[" + voice.toJson() + "]");
    check(again && again->size() == 1 && again->front() == voice);
    check(voice.id().starts_with(voice_catalog::kVoiceIdentifierPrefix));
  }
  return 0;
}
