/*
 * Loads the codec's residual blocks and runs them, and the encoder and decoder stages, in
 * streaming chunks. Each component has a state record built by init_state, which is passed back to
 * every forward call on the same stream. forward checks the state's entry counts against the
 * component before use. A block's two convolutions run as one fused call that applies the ELUs and
 * adds the skip. forward_activated chains decoder stages whose inputs arrive already activated, so
 * the last block of a stage writes its output through ELU.
 */
#include "seanet.hpp"

#include <fmt/format.h>


namespace vtts::seanet {

using tensor::Result;
using tensor::Tensor;

Result<SEANetResnetBlock> SEANetResnetBlock::load(const tensor::WeightPath& path, uint64_t dim,
                                                  std::array<uint64_t, 2> kernel_sizes,
                                                  std::array<uint64_t, 2> dilations, uint64_t compress) {
  // With compress 0, compress - 1 wraps to the largest value, so one comparison refuses both 0 and
  // anything above dim. For dim 4, compress 1 through 4 pass.
  if (compress - 1 >= dim)  // unsigned: compress 0 wraps and fails too
    return tensor::fail(fmt::format("the config's SEANet compress is {}; it must be from 1 to {}", compress, dim));
  // Integer division: dim 4 with compress 2 gives hidden 2, and with compress 3 gives 1.
  const uint64_t hidden = dim / compress;
  SEANetResnetBlock out;
  out.convs_.reserve(2);
  // The first convolution maps dim to hidden at stride 1 with the first kernel and dilation. The
  // second maps back to dim, so the skip sum keeps the input's shape.
  TENSOR_TRY(auto c1, conv::StreamingConv1d::load(path.pp("block.1"), dim, hidden, kernel_sizes[0], 1, dilations[0],
                                                  false, 1, true));
  out.convs_.push_back(std::move(c1));
  TENSOR_TRY(auto c3, conv::StreamingConv1d::load(path.pp("block.3"), hidden, dim, kernel_sizes[1], 1, dilations[1],
                                                  false, 1, true));
  out.convs_.push_back(std::move(c3));
  return out;
}

// One state per convolution, in the same order, so forward can pair them by index.
Result<SEANetResnetBlockState> SEANetResnetBlock::init_state(uint64_t batch_size) const {
  SEANetResnetBlockState state;
  state.convs.reserve(convs_.size());
  for (const auto& c : convs_) {
    TENSOR_TRY(auto s, c.init_state(batch_size));
    state.convs.push_back(std::move(s));
  }
  return state;
}

Result<Tensor> SEANetResnetBlock::forward(const Tensor& x, SEANetResnetBlockState& state, bool elu_out) const {
  // A state built for a block with another number of convolutions cannot be paired by index, so a
  // count mismatch fails before any work.
  if (state.convs.size() != convs_.size())
    return tensor::fail(fmt::format("a residual block state has {} convolution entries for {} convolutions",
                                    state.convs.size(), convs_.size()));
  // load makes exactly two convolutions: the first applies the second's ELU
  // as it writes its output, the second takes the skip sum as it writes its
  // own, and a one-tap second runs in one pass with the first.
  return convs_[0].forward_elu_pair(x, state.convs[0], convs_[1], state.convs[1], x, elu_out);
}

// The block states come first and the downsampling state last, matching the order in which forward
// uses them.
Result<EncoderLayerState> init_state(const EncoderLayer& layer, uint64_t batch_size) {
  EncoderLayerState state;
  for (const auto& block : layer.residual_blocks) {
    TENSOR_TRY(auto s, block.init_state(batch_size));
    state.residual_blocks.push_back(std::move(s));
  }
  TENSOR_TRY(state.downsample, layer.downsample.init_state(batch_size));
  return state;
}

Result<DecoderLayerState> init_state(const DecoderLayer& layer, uint64_t batch_size) {
  DecoderLayerState state;
  TENSOR_TRY(state.upsample, layer.upsample.init_state(batch_size));
  for (const auto& block : layer.residual_blocks) {
    TENSOR_TRY(auto s, block.init_state(batch_size));
    state.residual_blocks.push_back(std::move(s));
  }
  return state;
}

Result<Tensor> forward(const EncoderLayer& layer, const Tensor& x, EncoderLayerState& state) {
  if (state.residual_blocks.size() != layer.residual_blocks.size())
    return tensor::fail("an encoder stage state does not match its residual blocks");
  Tensor y = x;
  for (size_t i = 0; i < layer.residual_blocks.size(); ++i) {
    TENSOR_TRY(y, layer.residual_blocks[i].forward(y, state.residual_blocks[i]));
  }
  // Per the stage layout, the ELU before downsampling is taken within this call rather than in a
  // pass of its own.
  return layer.downsample.forward_elu(y, state.downsample);
}

Result<Tensor> forward(const DecoderLayer& layer, const Tensor& x, DecoderLayerState& state) {
  if (state.residual_blocks.size() != layer.residual_blocks.size())
    return tensor::fail("a decoder stage state does not match its residual blocks");
  // This stage activates its own input; forward_activated is the variant for inputs that arrive
  // already activated.
  TENSOR_TRY(Tensor y, x.elu(1.0f));
  TENSOR_TRY(y, layer.upsample.forward(y, state.upsample));
  for (size_t i = 0; i < layer.residual_blocks.size(); ++i) {
    TENSOR_TRY(y, layer.residual_blocks[i].forward(y, state.residual_blocks[i]));
  }
  return y;
}

Result<Tensor> forward_activated(const DecoderLayer& layer, const Tensor& x_elu, DecoderLayerState& state) {
  if (state.residual_blocks.size() != layer.residual_blocks.size())
    return tensor::fail("a decoder stage state does not match its residual blocks");
  TENSOR_TRY(Tensor y, layer.upsample.forward(x_elu, state.upsample));
  // With no blocks, there is no block write to carry the ELU, so it runs as a pass of its own.
  if (layer.residual_blocks.empty()) return y.elu(1.0f);
  for (size_t i = 0; i < layer.residual_blocks.size(); ++i) {
    // Only the last block writes an activated output. Earlier outputs must stay raw, because each
    // block takes the ELU of its own input and also adds that raw input back as the skip.
    const bool last = i + 1 == layer.residual_blocks.size();
    TENSOR_TRY(y, layer.residual_blocks[i].forward(y, state.residual_blocks[i], last));
  }
  return y;
}

}  // namespace vtts::seanet
