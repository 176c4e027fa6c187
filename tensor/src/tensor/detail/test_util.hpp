#pragma once
// Helpers for the tensor library's tests: seeded random tensors and an
// element accessor that follows strides.
#include <random>
#include <vector>

#include "tensor/tensor.hpp"

namespace tensor::test {

inline Tensor random(const Shape& shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(shape.elem_count());
  for (float& x : v) x = dist(rng);
  return Tensor::from_vec(std::move(v), shape).value();
}

// Element at a multi-index, following strides.
inline float at(const Tensor& t, std::initializer_list<size_t> idx) {
  int64_t off = 0;
  size_t a = 0;
  for (size_t i : idx) off += static_cast<int64_t>(i) * t.strides()[a++];
  return t.data()[off];
}

}  // namespace tensor::test
