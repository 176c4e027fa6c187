#pragma once
// A learnt per-channel factor on the output of a residual branch.
#include <cstdint>

#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"

namespace vtts::layer_scale {

class LayerScale {
 public:
  // Reads "scale" of shape (dim) under `weights`.
  [[nodiscard]] static tensor::Result<LayerScale> load(const tensor::WeightPath& weights, uint64_t dim);
  explicit LayerScale(tensor::Tensor scale) : scale_(std::move(scale)) {}

  // x (..., dim) times scale, broadcast over the other axes.
  [[nodiscard]] tensor::Result<tensor::Tensor> apply(const tensor::Tensor& x) const { return x.broadcast_mul(scale_); }
  const tensor::Tensor& scale() const noexcept { return scale_; }

 private:
  tensor::Tensor scale_;
};

}  // namespace vtts::layer_scale
