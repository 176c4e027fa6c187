#pragma once
// A codec-attention streaming transformer on channel-first tensors (batch,
// channels, time), with an optional input projection and one optional output
// projection per requested output. Always 32-bit float.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transformer.hpp"

namespace vtts::transformer {

class ProjectedTransformer {
 public:
  // Reads the inner transformer under "transformer" (codec attention, the given
  // context), "input_proj.weight" (d_model, input_dim) when input_dim differs
  // from d_model, and "output_proj.{j}.weight" (out_j, d_model) for each output
  // whose width differs from d_model.
  [[nodiscard]] static tensor::Result<ProjectedTransformer> load(const tensor::WeightPath& path, uint64_t input_dim,
                                                                 std::span<const uint64_t> output_dims,
                                                                 uint64_t d_model, uint64_t num_heads,
                                                                 uint64_t num_layers, std::optional<double> layer_scale,
                                                                 float max_period, uint64_t context,
                                                                 uint64_t dim_feedforward);

  // x (batch, input_dim, T): one (batch, out_j, T) tensor per output, in order.
  [[nodiscard]] tensor::Result<std::vector<tensor::Tensor>> forward(const tensor::Tensor& x,
                                                                    StreamingTransformerState& state) const;

  // Sets the GELU of every layer: the codec stacks choose it from their configuration.
  void set_gelu(Gelu kind) noexcept { transformer_.set_gelu(kind); }

  const StreamingTransformer& transformer() const noexcept { return transformer_; }
  const std::optional<tensor::Tensor>& input_proj() const noexcept { return input_proj_; }
  const std::vector<std::optional<tensor::Tensor>>& output_projs() const noexcept { return output_projs_; }

 private:
  StreamingTransformer transformer_;
  std::optional<tensor::Tensor> input_proj_;
  std::vector<std::optional<tensor::Tensor>> output_projs_;
};

}  // namespace vtts::transformer
