#pragma once
// Seeded random weights for layer tests: tensors are collected under their
// full names, written with the tensor library's safetensors writer and read
// back through the weight store, so the real loaders run.
#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"
#include "tensor/weight_writer.hpp"

namespace vtts::testing {

// A small deterministic generator (splitmix64): the same values on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-scale, scale).
  float uniform(float scale) {
    const float u = static_cast<float>(next() >> 40) * (1.0f / 16777216.0f);
    return (2.0f * u - 1.0f) * scale;
  }

 private:
  uint64_t state_;
};

inline tensor::Tensor random_tensor(Rng& rng, const tensor::Shape& shape, float scale = 0.5f) {
  std::vector<float> v(shape.elem_count());
  for (float& x : v) x = rng.uniform(scale);
  return tensor::Tensor::from_vec(std::move(v), shape).value();
}

inline tensor::Tensor filled(const tensor::Shape& shape, float value) { return tensor::Tensor::full(shape, value).value(); }

class WeightBuilder {
 public:
  explicit WeightBuilder(uint64_t seed = 1) : rng_(seed) {}

  // A random tensor in [-scale, scale) under `name`; returns it.
  tensor::Tensor add(const std::string& name, const tensor::Shape& shape, float scale = 0.5f) {
    tensor::Tensor t = random_tensor(rng_, shape, scale);
    tensors_.insert_or_assign(name, t);
    return t;
  }
  void set(const std::string& name, tensor::Tensor t) { tensors_.insert_or_assign(name, std::move(t)); }
  void remove(const std::string& name) { tensors_.erase(name); }
  const tensor::Tensor& at(const std::string& name) const { return tensors_.at(name); }
  Rng& rng() { return rng_; }

  // Writes the tensors as a safetensors file in memory and opens it.
  tensor::WeightPath finish() const {
    tensor::SafetensorsWriter w;
    for (const auto& [name, t] : tensors_) EXPECT_TRUE(w.add(name, t).has_value()) << name;
    auto bytes = w.to_bytes();
    EXPECT_TRUE(bytes.has_value());
    auto store = tensor::WeightStore::from_bytes(*bytes, tensor::WeightFormat::Safetensors);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().to_string());
    return store->root();
  }

 private:
  Rng rng_;
  std::map<std::string, tensor::Tensor> tensors_;
};

// Largest absolute difference; the shapes must match.
inline float max_abs_diff(const tensor::Tensor& a, const tensor::Tensor& b) {
  EXPECT_EQ(a.shape(), b.shape()) << a.shape().to_string() << " vs " << b.shape().to_string();
  const std::vector<float> va = a.to_vec(), vb = b.to_vec();
  float m = 0.0f;
  for (size_t i = 0; i < va.size() && i < vb.size(); ++i) {
    const float d = std::abs(va[i] - vb[i]);
    if (!(d <= m)) m = d;  // NaN propagates
  }
  return m;
}

}  // namespace vtts::testing
