// A model folder's voice file on arbitrary bytes, read the way the engine
// reads it (voices/NAME.safetensors). Checks what the driver relies on: a
// voice's rows hold whole positions of embedding values. The model folder is
// made once per process and the voice file rewritten for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "coreml.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const velmur::testing::TempDir scratch("velmur-fuzz");
  scratch.write("voices/v.safetensors", std::string_view(reinterpret_cast<const char*>(data), size));
  auto voice = vtts_ffi::coreml::load_voice(scratch.path(), "v");
  if (!voice) {
    check(!voice.error().empty());
    return 0;
  }
  check(voice->positions == 0 ? voice->emb.empty() : voice->emb.size() % voice->positions == 0);
  return 0;
}
