/*
 * Loads a width-1 convolution weight and an optional bias under output_proj, and applies them to
 * latent frames.
 */
#include "dummy_quantizer.hpp"

#include "tensor/ops.hpp"

namespace vtts::dummy_quantizer {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

Result<DummyQuantizer> DummyQuantizer::load(const tensor::WeightPath& path, uint64_t in_dim, uint64_t out_dim) {
  const tensor::WeightPath p = path.pp("output_proj");
  TENSOR_TRY(Tensor weight, p.get("weight", Shape{out_dim, in_dim, 1}));
  std::optional<Tensor> bias;
  // Bias is loaded only when the store holds it; without one, project passes a null bias to
  // conv1d.
  if (p.contains("bias")) {
    TENSOR_TRY(bias, p.get("bias", Shape{out_dim}));
  }
  return DummyQuantizer(std::move(weight), std::move(bias));
}

Result<Tensor> DummyQuantizer::project(const Tensor& x) const {
  // With a kernel of width 1, each time step's channels are mixed on their own.
  return tensor::conv1d(x, weight_, bias_ ? &*bias_ : nullptr, tensor::Conv1dParams{});
}

}  // namespace vtts::dummy_quantizer
