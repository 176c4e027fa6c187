#pragma once
// A generated checkpoint held in memory: the configuration as the engine reads
// it and a weight store over the generated tensors, so tests run the real
// readers and loaders without touching the disk.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint_gen.hpp"
#include "tensor/weight_store.hpp"
#include "tensor/weight_writer.hpp"
#include "tts_model/config.hpp"

namespace vtts::testing {

struct InMemoryCheckpoint {
  tts_model::TTSConfig config;
  tensor::WeightStore store;
};

// Tensors named in `drop` are left out of the store.
inline tensor::Result<InMemoryCheckpoint> in_memory_checkpoint(const checkpoint_gen::CheckpointSpec& spec,
                                                               const std::vector<std::string_view>& drop = {}) {
  auto config = tts_model::parse_tts_config(checkpoint_gen::config_json(spec));
  if (!config) return tensor::fail("generated config.json does not read: " + config.error().to_string());
  TENSOR_TRY(auto weights, checkpoint_gen::make_weights(spec));
  tensor::SafetensorsWriter writer;
  for (const auto& [name, t] : weights) {
    bool dropped = false;
    for (std::string_view d : drop) dropped = dropped || name == d;
    if (!dropped) TENSOR_CHECK(writer.add(name, t));
  }
  TENSOR_TRY(auto bytes, writer.to_bytes());
  TENSOR_TRY(auto store, tensor::WeightStore::from_bytes(bytes, tensor::WeightFormat::Safetensors));
  return InMemoryCheckpoint{std::move(*config), std::move(store)};
}

}  // namespace vtts::testing
