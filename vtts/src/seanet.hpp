#pragma once
// The codec's residual block and the stage records of its convolutional
// encoder and decoder, with their streaming states.
#include <array>
#include <cstdint>
#include <vector>

#include "conv.hpp"

namespace vtts::seanet {

struct SEANetResnetBlockState {
  std::vector<conv::StreamingConv1dState> convs;  // one per convolution, in order
};

// x + conv("block.3")(ELU(conv("block.1")(ELU(x)))): the skip path is the identity.
class SEANetResnetBlock {
 public:
  // kernel_sizes and dilations are (first, second) convolution; hidden =
  // dim / compress. Refuses compress 0 or above dim before reading anything:
  // "the config's SEANet compress is {}; it must be from 1 to {}".
  [[nodiscard]] static tensor::Result<SEANetResnetBlock> load(const tensor::WeightPath& path, uint64_t dim,
                                                              std::array<uint64_t, 2> kernel_sizes,
                                                              std::array<uint64_t, 2> dilations, uint64_t compress);

  [[nodiscard]] tensor::Result<SEANetResnetBlockState> init_state(uint64_t batch_size) const;
  // x (batch, dim, T): the same shape; its ELU when elu_out (the same bits as
  // .elu(1) after it, taken as the output is written).
  [[nodiscard]] tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, SEANetResnetBlockState& state,
                                                       bool elu_out = false) const;

  const std::vector<conv::StreamingConv1d>& convs() const noexcept { return convs_; }

 private:
  std::vector<conv::StreamingConv1d> convs_;
};

// One encoder stage: residual blocks, then ELU and the downsampling convolution.
struct EncoderLayer {
  std::vector<SEANetResnetBlock> residual_blocks;
  conv::StreamingConv1d downsample;
};

struct EncoderLayerState {
  std::vector<SEANetResnetBlockState> residual_blocks;
  conv::StreamingConv1dState downsample;
};

// One decoder stage: ELU and the upsampling transposed convolution, then the
// residual blocks.
struct DecoderLayer {
  conv::StreamingConvTranspose1d upsample;
  std::vector<SEANetResnetBlock> residual_blocks;
};

struct DecoderLayerState {
  conv::StreamingConvTr1dState upsample;
  std::vector<SEANetResnetBlockState> residual_blocks;
};

[[nodiscard]] tensor::Result<EncoderLayerState> init_state(const EncoderLayer& layer, uint64_t batch_size);
[[nodiscard]] tensor::Result<DecoderLayerState> init_state(const DecoderLayer& layer, uint64_t batch_size);

// The per-stage steps.
[[nodiscard]] tensor::Result<tensor::Tensor> forward(const EncoderLayer& layer, const tensor::Tensor& x,
                                                     EncoderLayerState& state);
[[nodiscard]] tensor::Result<tensor::Tensor> forward(const DecoderLayer& layer, const tensor::Tensor& x,
                                                     DecoderLayerState& state);
// forward(layer, x, state).elu(1) from x.elu(1), with the same bits: stages in
// a row pass their outputs already activated, each ELU taken by the
// convolution that writes its input instead of a pass of its own.
[[nodiscard]] tensor::Result<tensor::Tensor> forward_activated(const DecoderLayer& layer,
                                                               const tensor::Tensor& x_elu,
                                                               DecoderLayerState& state);

}  // namespace vtts::seanet
