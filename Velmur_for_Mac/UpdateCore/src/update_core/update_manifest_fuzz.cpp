// Fuzzes feed decoding and verification: the input is the feed.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "update_core/update_policy.hpp"

// Arbitrary bytes reach the policy checks only once they decode. The last call re-decodes encode's
// output, so that path is fuzzed too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto manifest = update_core::UpdateManifest::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  // Built once per process from a fixed 32-byte key, so every input is verified against the same
  // key.
  static const update_core::UpdatePolicy policy(std::vector<std::uint8_t>(32, 7));
  (void)policy.verify(*manifest);
  (void)update_core::UpdatePolicy::allows(manifest->downloadUrl);
  (void)update_core::UpdatePolicy::newer(manifest->version, manifest->published);
  (void)update_core::UpdateManifest::decode(manifest->encode());
  return 0;
}
