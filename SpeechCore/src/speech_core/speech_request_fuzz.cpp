// libFuzzer target: speech request markup on arbitrary bytes. Whatever the
// input, parsing either throws or yields factors inside their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "speech_core/speech_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto r = speech_core::SpeechRequest::parse(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!(r.rate >= 0.5f && r.rate <= 3.0f) || !(r.pitch >= 0.5f && r.pitch <= 2.0f) ||
        !(r.volume >= 0.0f && r.volume <= 1.0f)) {
      std::abort();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
