#pragma once
// The codec's pass-through quantizer: it quantizes nothing and only holds the
// 1 x 1 output projection applied to latent frames before the codec decoder.
#include <cstdint>
#include <optional>

#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"

namespace vtts::dummy_quantizer {

class DummyQuantizer {
 public:
  // Enters "output_proj"; reads "weight" (out_dim, in_dim, 1), and "bias"
  // (out_dim) only when the store holds it.
  [[nodiscard]] static tensor::Result<DummyQuantizer> load(const tensor::WeightPath& path, uint64_t in_dim,
                                                           uint64_t out_dim);

  // x (batch, in_dim, T): (batch, out_dim, T).
  [[nodiscard]] tensor::Result<tensor::Tensor> project(const tensor::Tensor& x) const;

  const tensor::Tensor& weight() const noexcept { return weight_; }
  const std::optional<tensor::Tensor>& bias() const noexcept { return bias_; }

 private:
  DummyQuantizer(tensor::Tensor weight, std::optional<tensor::Tensor> bias)
      : weight_(std::move(weight)), bias_(std::move(bias)) {}
  tensor::Tensor weight_;
  std::optional<tensor::Tensor> bias_;
};

}  // namespace vtts::dummy_quantizer
