/*
 * Builds the learnt resamplers from stored convolution weights: the downsampler as a strided
 * convolution with kernel 2 stride, the upsampler as a channel-wise transposed convolution with
 * the same kernel.
 */
#include "resample.hpp"

namespace vtts::resample {

using tensor::Result;
using tensor::Tensor;

Result<ConvDownsample1d> ConvDownsample1d::load(const tensor::WeightPath& path, uint64_t stride, uint64_t in_dim,
                                                uint64_t out_dim, bool channel_wise) {
  // Channel-wise gives one group per input channel, so each filter sees a single channel.
  const uint64_t groups = channel_wise ? in_dim : 1;
  TENSOR_TRY(auto c, conv::StreamingConv1d::load(path.pp("conv"), in_dim, out_dim, 2 * stride, stride, 1, true, groups,
                                                 false));
  return ConvDownsample1d(std::move(c));
}

Result<Tensor> ConvDownsample1d::forward_no_state(const Tensor& x) const {
  TENSOR_TRY(auto xd, x.dims3("downsampling input"));
  // A fresh state sized to the input's batch makes each call start with no history.
  TENSOR_TRY(auto state, conv_.init_state(xd[0]));
  return conv_.forward(x, state);
}

Result<ConvTrUpsample1d> ConvTrUpsample1d::load(const tensor::WeightPath& path, uint64_t stride, uint64_t dim) {
  TENSOR_TRY(auto c, conv::StreamingConvTranspose1d::load(path.pp("convtr"), dim, dim, 2 * stride, stride, dim, false));
  return ConvTrUpsample1d(std::move(c));
}

}  // namespace vtts::resample
