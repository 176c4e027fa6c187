#pragma once
// Test support: host weights of a generated checkpoint (the seeded generator's
// tensors, written as safetensors and read back through Weights).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "checkpoint/checkpoint_gen.hpp"
#include "tensor/weight_writer.hpp"
#include "velmur/driver/driver.hpp"
#include "weights/weights.hpp"

namespace vtts_coreml::testing {

using TensorMap = std::map<std::string, tensor::Tensor>;

// The tensors of checkpoint_gen::exportable(window), made once per process.
inline const TensorMap& exportable_tensors(std::uint64_t window = 24) {
  static std::map<std::uint64_t, TensorMap> made;
  auto it = made.find(window);
  if (it == made.end()) {
    auto tensors = vtts::checkpoint_gen::make_weights(vtts::checkpoint_gen::exportable(window));
    if (!tensors) ADD_FAILURE() << tensors.error().to_string();
    it = made.emplace(window, tensors ? std::move(*tensors) : TensorMap{}).first;
  }
  return it->second;
}

// The flow graph's sizes in checkpoint_gen::exportable (two layers of width
// 32, one flow block of width 16); the other fields keep their defaults.
inline velmur::driver::DriverConfig exportable_config() {
  velmur::driver::DriverConfig c;
  c.d = 32;
  c.heads = 2;
  c.layers = 2;
  c.ff = 64;
  c.ldim = 32;
  c.flow_d = 16;
  c.flow_blocks = 1;
  return c;
}

// The tensors that `keep` accepts, through a safetensors file image.
inline Weights weights_of(const TensorMap& tensors,
                          const std::function<bool(const std::string&)>& keep = [](const std::string&) { return true; }) {
  tensor::SafetensorsWriter writer;
  for (const auto& [name, t] : tensors)
    if (keep(name)) {
      EXPECT_TRUE(writer.add(name, t));
    }
  auto bytes = writer.to_bytes();
  EXPECT_TRUE(bytes);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
  auto w = Weights::from_bytes(std::span(p, bytes->size()));
  EXPECT_TRUE(w) << (w ? "" : w.error());
  return w ? std::move(*w) : Weights{};
}

}  // namespace vtts_coreml::testing
