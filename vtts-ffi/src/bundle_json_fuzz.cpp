// bundle.json reading on arbitrary bytes: the engine's keys or a message that
// says what is wrong, never a crash, an escaped exception or a read outside
// the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coreml.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto bundle = vtts_ffi::coreml::parse_bundle(json);
  if (!bundle) {
    check(bundle.error().starts_with("bundle.json"));
    return 0;
  }
  check(bundle->config.seed == 0);
  return 0;
}
