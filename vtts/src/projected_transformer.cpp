/*
 * Loads a streaming transformer with optional linear projections on its input and on each
 * requested output, and runs it on channel-first tensors. load fills one output slot per requested
 * width, and leaves the slot empty where that width equals d_model. forward walks those slots in
 * order to build one result per output. With no input projection and an inner stack that runs on
 * columns, forward feeds the channel-first input straight in. Otherwise it transposes to
 * time-major rows, projects, runs the stack and transposes each result back.
 */
#include "projected_transformer.hpp"

#include <string>

#include "base/trace.hpp"
#include "tensor/ops.hpp"

namespace vtts::transformer {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

Result<ProjectedTransformer> ProjectedTransformer::load(const tensor::WeightPath& path, uint64_t input_dim,
                                                        std::span<const uint64_t> output_dims, uint64_t d_model,
                                                        uint64_t num_heads, uint64_t num_layers,
                                                        std::optional<double> layer_scale, float max_period,
                                                        uint64_t context, uint64_t dim_feedforward) {
  ProjectedTransformer out;
  TENSOR_TRY(out.transformer_,
             StreamingTransformer::load(path.pp("transformer"), d_model, num_heads, num_layers, layer_scale,
                                        dim_feedforward, context, max_period, AttentionSpec::mimi(),
                                        weight_type::WeightType::F32));
  // The input projection is read only when the widths differ. With equal widths input_proj_ stays
  // empty, and forward skips it.
  if (input_dim != d_model) {
    TENSOR_TRY(out.input_proj_, path.get("input_proj.weight", Shape{d_model, input_dim}));
  }
  out.output_projs_.reserve(output_dims.size());
  for (size_t j = 0; j < output_dims.size(); ++j) {
    // An empty slot keeps each output's index aligned with output_dims, so output j is still the
    // j-th result of forward.
    if (output_dims[j] == d_model) {
      out.output_projs_.emplace_back(std::nullopt);
      continue;
    }
    // The key uses the output's index j, not a count of projected outputs. For widths {16, 8} with
    // d_model 16, the only key read is "output_proj.1.weight".
    TENSOR_TRY(Tensor w, path.pp("output_proj").pp(std::to_string(j)).get("weight", Shape{output_dims[j], d_model}));
    out.output_projs_.emplace_back(std::move(w));
  }
  return out;
}

Result<std::vector<Tensor>> ProjectedTransformer::forward(const Tensor& x, StreamingTransformerState& state) const {
  base::trace::Span span(base::trace::Level::Info, "vtts::transformer", "transformer");
  if (!input_proj_ && transformer_.runs_columns()) {
    // The codec's channel-first frames through the stack as they are.
    TENSOR_TRY(Tensor ys, transformer_.forward_columns(x, state));
    std::vector<Tensor> outs;
    outs.reserve(output_projs_.size());
    for (const auto& proj : output_projs_) {
      if (!proj) {
        outs.push_back(ys);
        continue;
      }
      // linear works on the last axis, so the channels are moved there, projected from d_model to
      // out_j, then moved back to (batch, out_j, T).
      TENSOR_TRY(Tensor rows, ys.transpose(1, 2));
      TENSOR_TRY(Tensor y, tensor::linear(rows, *proj));
      TENSOR_TRY(Tensor yt, y.transpose(1, 2));
      TENSOR_TRY(Tensor yc, yt.contiguous());
      outs.push_back(std::move(yc));
    }
    return outs;
  }
  // Rows path: (batch, C, T) becomes a contiguous (batch, T, C), so both linear and the stack see
  // time-major rows.
  TENSOR_TRY(Tensor xt, x.transpose(1, 2));
  TENSOR_TRY(Tensor xs, xt.contiguous());
  if (input_proj_) {
    TENSOR_TRY(xs, tensor::linear(xs, *input_proj_));
  }
  TENSOR_TRY(Tensor ys, transformer_.forward(xs, state));
  std::vector<Tensor> outs;
  outs.reserve(output_projs_.size());
  for (const auto& proj : output_projs_) {
    Tensor y = ys;
    if (proj) {
      TENSOR_TRY(y, tensor::linear(ys, *proj));
    }
    TENSOR_TRY(Tensor yt, y.transpose(1, 2));
    TENSOR_TRY(Tensor yc, yt.contiguous());
    outs.push_back(std::move(yc));
  }
  return outs;
}

}  // namespace vtts::transformer
