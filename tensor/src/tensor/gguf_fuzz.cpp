// libFuzzer target: the GGUF reader on arbitrary bytes; accepted tensors are
// read back (f32 and half types as floats, block types as raw bytes).
#include <cstddef>
#include <cstdint>
#include <span>

#include "tensor/weight_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  auto store = tensor::WeightStore::from_bytes(bytes, tensor::WeightFormat::Gguf);
  if (!store) return 0;
  for (const auto& name : store->names()) {
    const auto* e = store->find(name);
    if (e && !tensor::is_block_quantized(e->dtype)) {
      auto t = store->get(name);
      if (t) (void)t->to_vec();
    }
    auto raw = store->get_raw(name);
    if (raw && !raw->bytes.empty()) {
      volatile std::byte last = raw->bytes.back();
      (void)last;
    }
  }
  return 0;
}
