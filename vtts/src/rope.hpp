#pragma once
// Rotary position embedding: absolute positions turned into rotations of the
// channel pairs (2i, 2i + 1) of queries and keys. The tables are built per
// forward call for exactly the call's positions; nothing is cached.
#include <cstdint>
#include <utility>

#include "tensor/tensor.hpp"

namespace vtts::rope {

class RotaryEmbedding {
 public:
  // Tables (t, dim / 2) for positions offset .. offset + t - 1:
  // freq[i] = 1 / max_period^(i / h), angle = freq[i] * position (32-bit floats).
  [[nodiscard]] static tensor::Result<RotaryEmbedding> create(uint64_t dim, uint64_t offset, uint64_t t,
                                                              float max_period);

  // q and k (batch, T, heads, D), any strides, D = 2 * columns, T <= rows:
  // each rotated by row r of the tables for row r of its time axis. The results
  // are new contiguous tensors of the inputs' shapes; head counts may differ.
  [[nodiscard]] tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> forward(const tensor::Tensor& q,
                                                                                  const tensor::Tensor& k) const;
  // One tensor of that form.
  [[nodiscard]] tensor::Result<tensor::Tensor> rotate(const tensor::Tensor& x) const;

  const tensor::Tensor& cos() const noexcept { return cos_; }
  const tensor::Tensor& sin() const noexcept { return sin_; }

 private:
  RotaryEmbedding(tensor::Tensor cos, tensor::Tensor sin) : cos_(std::move(cos)), sin_(std::move(sin)) {}
  tensor::Tensor cos_;
  tensor::Tensor sin_;
};

}  // namespace vtts::rope
