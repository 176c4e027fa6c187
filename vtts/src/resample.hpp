#pragma once
// Learnt resampling between the codec's latent frame rate and the rate of its
// convolutional stacks.
#include <cstdint>

#include "conv.hpp"

namespace vtts::resample {

// A strided convolution (kernel 2 stride, no bias) whose first chunk's left
// context is its first sample repeated.
class ConvDownsample1d {
 public:
  // Enters "conv": the kernel is "conv.conv.weight" (out_dim, in_dim / groups,
  // 2 stride), groups = in_dim when channel-wise, else 1.
  [[nodiscard]] static tensor::Result<ConvDownsample1d> load(const tensor::WeightPath& path, uint64_t stride,
                                                             uint64_t in_dim, uint64_t out_dim, bool channel_wise);

  // x (batch, in_dim, T), T a multiple of the stride, taken as a whole signal:
  // (batch, out_dim, T / stride). Keeps no state between calls.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_no_state(const tensor::Tensor& x) const;

  const conv::StreamingConv1d& conv() const noexcept { return conv_; }

 private:
  explicit ConvDownsample1d(conv::StreamingConv1d c) : conv_(std::move(c)) {}
  conv::StreamingConv1d conv_;
};

// A channel-wise transposed convolution (kernel 2 stride, groups = dim, no
// bias): each frame becomes `stride` frames; its tail is stride samples long.
class ConvTrUpsample1d {
 public:
  // Enters "convtr": the kernel is "convtr.convtr.weight" (dim, 1, 2 stride).
  [[nodiscard]] static tensor::Result<ConvTrUpsample1d> load(const tensor::WeightPath& path, uint64_t stride,
                                                             uint64_t dim);

  [[nodiscard]] tensor::Result<conv::StreamingConvTr1dState> init_state(uint64_t batch_size) const {
    return convtr_.init_state(batch_size);
  }
  [[nodiscard]] tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x,
                                                       conv::StreamingConvTr1dState& state) const {
    return convtr_.forward(x, state);
  }
  const conv::StreamingConvTranspose1d& convtr() const noexcept { return convtr_; }

 private:
  explicit ConvTrUpsample1d(conv::StreamingConvTranspose1d c) : convtr_(std::move(c)) {}
  conv::StreamingConvTranspose1d convtr_;
};

}  // namespace vtts::resample
