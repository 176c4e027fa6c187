// Voice embedding files on arbitrary bytes: the weight store's checks, the
// tensor choice, the reshape, the projection of latents and the model_ext
// test. A crafted file may fail in any documented way, never read out of
// bounds; what loads is an embedding of three dimensions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "loader/voice_emb.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  static const std::optional<tensor::Tensor> proj = *tensor::Tensor::full(tensor::Shape{4, 2}, 0.5f);  // D 4, C 2

  auto store = tensor::WeightStore::from_bytes(bytes, tensor::WeightFormat::Safetensors);
  if (store) {
    auto emb = vtts::loader::voice_emb_from_store(*store, "voice file fuzz", proj);
    if (emb) {
      check(emb->rank() == 3);
      if (!store->contains("emb") && store->contains("speaker_wavs")) check(emb->dim(2) == 4);
    }
  }
  auto header = vtts::loader::safetensors_header_from_bytes(bytes, "voice file fuzz");
  if (header) {
    check(header->size() + 8 <= size);
    static const std::vector<std::string> accepted{"a", "b"};
    (void)vtts::loader::check_model_ext(*header, "voice file fuzz", accepted);
  }
  return 0;
}
