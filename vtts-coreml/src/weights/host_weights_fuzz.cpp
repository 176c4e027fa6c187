// The host weights reader on arbitrary bytes (a safetensors file). Checks what
// the graph engine relies on: a tensor it finds holds one float per element
// of its shape, and data() agrees with get(). The names looked up are those
// the engine reads from host.safetensors and from voice files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "weights/weights.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto weights = vtts_coreml::Weights::from_bytes(std::span(data, size));
  if (!weights) {
    check(!weights.error().empty());
    return 0;
  }
  constexpr std::string_view names[] = {"emb", "conditions", "flow_lm.conditions", "flow_lm.num_speakers", "a", ""};
  for (auto name : names) {
    auto t = weights->get(name);
    auto values = weights->data(name);
    check(t.has_value() == values.has_value());
    if (!t) continue;
    check(values->data() == t->values.data() && values->size() == t->values.size());
    std::size_t n = 1;
    for (std::uint64_t d : t->shape) check(!__builtin_mul_overflow(n, d, &n));
    check(n == t->values.size());
  }
  return 0;
}
