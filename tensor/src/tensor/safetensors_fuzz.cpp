// libFuzzer target: the safetensors reader on arbitrary bytes. Every tensor
// the reader accepts lies inside the file, and is read back through the
// weight store, so a header that lies about sizes or offsets would show up as
// an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tensor/safetensors.hpp"
#include "tensor/weight_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  if (auto header = tensor::read_safetensors(bytes)) {
    for (const auto& t : header->tensors)
      if (t.begin > t.end || t.end > size - header->data_start) std::abort();
  }
  auto store = tensor::WeightStore::from_bytes(bytes, tensor::WeightFormat::Safetensors);
  if (!store) return 0;
  for (const auto& name : store->names()) {
    auto t = store->get(name);
    if (t) (void)t->to_vec();
    (void)store->get_raw(name);
  }
  (void)store->check_all_used();
  return 0;
}
