// libFuzzer target: model manifest decoding on arbitrary bytes; every path it
// accepts goes through the containment check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmur_tts/velmur_error.hpp"
#include "velmur_tts/velmur_models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto m = velmur_tts::VelmurModels::decodeManifest(
        std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& f : m.files) (void)velmur_tts::VelmurModels::isContainedPath(f.path);
  } catch (const velmur_tts::DecodingError&) {
  }
  return 0;
}
