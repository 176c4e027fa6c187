/*
 * Implements causal streaming 1-D convolutions and transposed convolutions. load checks the
 * geometry, reads the weights and prepares them once; init_state builds the zero context; each
 * forward call convolves one chunk together with the context carried in the state. The forward
 * variants all call step, with flags for an ELU on the input, an ELU on the output, a residual add
 * or a fused second convolution. step takes one of four routes: no context, a fused pair streamed
 * block by block, a long plain chunk read in place, or [context | chunk] staged in a buffer that
 * is reused while the state alone holds it. The transposed layer keeps the overlap sums, without
 * bias, in its state rather than past inputs.
 */
#include "conv.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "tensor/ops.hpp"

namespace vtts::conv {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

namespace {

// Geometry checks shared by both layers; `what` names the layer in messages.
Result<void> check_geometry(const tensor::WeightPath& path, uint64_t in_channels, uint64_t out_channels,
                            uint64_t kernel_size, uint64_t stride, uint64_t dilation, uint64_t groups) {
  const std::string name = path.prefix();
  if (kernel_size == 0)
    return tensor::fail(fmt::format("convolution '{}' has kernel size 0; it needs at least one tap", name));
  if (stride == 0)
    return tensor::fail(fmt::format("convolution '{}' has stride 0; the stride must be at least 1", name));
  if (dilation == 0)
    return tensor::fail(fmt::format("convolution '{}' has dilation 0; the dilation must be at least 1", name));
  if (groups == 0 || in_channels % groups != 0 || out_channels % groups != 0)
    return tensor::fail(fmt::format(
        "convolution '{}' has {} groups for {} input and {} output channels; the group count must be at least 1 "
        "and divide both",
        name, groups, in_channels, out_channels));
  // The receptive field spans kernel_size taps set dilation apart: kernel 3 with dilation 2 covers
  // 5 samples.
  const uint64_t field = (kernel_size - 1) * dilation + 1;
  // Keeping the stride within the field keeps context_len (field - stride) from wrapping below
  // zero as an unsigned value; kernel 3 with stride 4 is refused.
  if (stride > field)
    return tensor::fail(fmt::format(
        "convolution '{}' has stride {} beyond its {}-sample receptive field; the stride must not exceed it", name,
        stride, field));
  return {};
}

}  // namespace

// ---- StreamingConv1d ----

Result<StreamingConv1d> StreamingConv1d::load(const tensor::WeightPath& path, uint64_t in_channels,
                                              uint64_t out_channels, uint64_t kernel_size, uint64_t stride,
                                              uint64_t dilation, bool pad_replicate, uint64_t groups, bool bias) {
  const tensor::WeightPath p = path.pp("conv");
  // The geometry is checked before any weight is read, so a bad configuration fails with its own
  // message and not with a shape mismatch.
  TENSOR_CHECK(check_geometry(p, in_channels, out_channels, kernel_size, stride, dilation, groups));
  StreamingConv1d out;
  TENSOR_TRY(out.weight_, p.get("weight", Shape{out_channels, in_channels / groups, kernel_size}));
  if (bias) {
    TENSOR_TRY(out.bias_, p.get("bias", Shape{out_channels}));
  }
  out.stride_ = stride;
  out.dilation_ = dilation;
  out.kernel_size_ = kernel_size;
  out.in_channels_ = in_channels;
  out.groups_ = groups;
  out.pad_replicate_ = pad_replicate;
  TENSOR_TRY(out.prepared_, tensor::Conv1dWeights::prepare(out.weight_, out.bias_ ? &*out.bias_ : nullptr,
                                                           tensor::Conv1dParams{stride, 0, dilation, groups}));
  return out;
}

Result<StreamingConv1dState> StreamingConv1d::init_state(uint64_t batch_size) const {
  // With context_len 0 (kernel 1, stride 1) prev is an empty (batch, in_channels, 0) tensor, and
  // step takes its no-context route.
  TENSOR_TRY(Tensor prev, Tensor::zeros(Shape{batch_size, in_channels_, context_len()}));
  return StreamingConv1dState{std::move(prev), true};
}

Result<Tensor> StreamingConv1d::forward(const Tensor& x, StreamingConv1dState& state) const {
  return step(x, false, state);
}

Result<Tensor> StreamingConv1d::forward_elu(const Tensor& x, StreamingConv1dState& state) const {
  return step(x, true, state);
}

Result<Tensor> StreamingConv1d::forward_elu_add(const Tensor& x, StreamingConv1dState& state,
                                                const Tensor& residual) const {
  return step(x, true, state, &residual);
}

Result<Tensor> StreamingConv1d::forward_add(const Tensor& x, StreamingConv1dState& state,
                                            const Tensor& residual) const {
  return step(x, false, state, &residual);
}

Result<Tensor> StreamingConv1d::forward_elu_elu(const Tensor& x, StreamingConv1dState& state) const {
  return step(x, true, state, nullptr, true);
}

Result<Tensor> StreamingConv1d::forward_elu_out(const Tensor& x, StreamingConv1dState& state) const {
  return step(x, false, state, nullptr, true);
}

Result<Tensor> StreamingConv1d::forward_elu_pair(const Tensor& x, StreamingConv1dState& state,
                                                 const StreamingConv1d& next, StreamingConv1dState& next_state,
                                                 const Tensor& residual, bool elu_out) const {
  // The single fused pass is used only when next keeps no context; otherwise next_state must
  // advance too, so the branch runs as two steps.
  const bool stateless = next.context_len() == 0 && !next.pad_replicate_ &&
                         (next_state.prev.rank() != 3 || next_state.prev.dim(2) == 0);
  if (stateless) return step(x, true, state, &residual, elu_out, &next);
  // forward_elu_elu applies ELU both to x and to this layer's output, which gives next its ELU'd
  // input.
  TENSOR_TRY(Tensor h, forward_elu_elu(x, state));
  TENSOR_TRY(Tensor y, next.forward_add(h, next_state, residual));
  if (!elu_out) return y;
  return y.elu(1.0f);
}

namespace {

// Chunks from this length are convolved in place (conv1d_stream): shorter
// ones are staged whole, since the context's outputs would take a tile of
// their own beside the chunk's (a 16-frame chunk would pay for two).
constexpr uint64_t kInPlaceMin = 256;

// The state's input buffer, when only the state holds it (itself and its
// `prev` view) and it has `shape`.
bool reusable(const StreamingConv1dState& state, const Shape& shape) {
  const Tensor& in = state.input;
  // A use count of exactly 2 means no copied state shares the buffer, so writing into it cannot
  // change what another state's prev sees.
  return in.storage() && in.shape() == shape && in.is_contiguous() && in.offset() == 0 &&
         state.prev.shares_storage_with(in) && in.storage().use_count() == 2 && in.storage()->is_writable() &&
         in.storage()->size() == shape.elem_count();
}

}  // namespace

Result<Tensor> StreamingConv1d::step(const Tensor& x, bool elu, StreamingConv1dState& state,
                                     const Tensor* residual, bool elu_out, const StreamingConv1d* next) const {
  auto conv = [&](const Tensor& in) -> Result<Tensor> {
    if (next) return tensor::conv1d_pair(in, prepared_, next->prepared_, *residual, elu_out);
    if (residual) return tensor::conv1d_add(in, prepared_, *residual);
    return elu_out ? tensor::conv1d_elu(in, prepared_) : tensor::conv1d(in, prepared_);
  };
  TENSOR_TRY(auto xd, x.dims3("streaming convolution input"));
  const uint64_t t = xd[2];
  // Checked before anything touches the state, so a short chunk leaves the stream as it was.
  if (t < stride_)
    return tensor::fail(fmt::format(
        "a streaming convolution of stride {} got a chunk of {} samples; chunks need at least one stride", stride_, t));
  // A prev that is not rank 3 counts as no context.
  const uint64_t h = state.prev.rank() == 3 ? state.prev.dim(2) : 0;
  // With no context to prepend, the chunk is convolved as it is and the state is left untouched.
  if (h == 0) {
    if (!elu) return conv(x);
    TENSOR_TRY(Tensor a, x.elu(1.0f));
    return conv(a);
  }
  // The chunk must match the context's batch and channel counts so that the two can be laid side
  // by side.
  if (xd[1] != in_channels_ || state.prev.dim(0) != xd[0] || state.prev.dim(1) != xd[1])
    return tensor::fail(fmt::format("a streaming convolution with context {} got a chunk {}; it takes {} channels",
                                    state.prev.shape().to_string(), x.shape().to_string(), in_channels_));
  // Not taken on the first chunk of a replicate layer, whose context must be filled from the
  // chunk's first sample in a staged input.
  if (next && !(pad_replicate_ && state.first)) {
    // A residual block's pair stages its input column block by column block
    // as it runs: no pass over the whole input, no buffer kept.
    Tensor tail;
    TENSOR_TRY(Tensor y, tensor::conv1d_pair_stream(state.prev, x, elu, prepared_, next->prepared_, *residual,
                                                   elu_out, tail));
    state.prev = std::move(tail);
    // prev is now the tail the kernel returned; input is dropped so that the next staged call does
    // not reuse a buffer whose tail is no longer prev.
    state.input = Tensor();
    return y;
  }
  // Taken only for a plain convolution with stride 1 and a chunk of at least kInPlaceMin samples;
  // any fused, strided or short chunk is staged.
  if (!next && !residual && !elu && stride_ == 1 && t >= kInPlaceMin && !(pad_replicate_ && state.first)) {
    // A long chunk is read where it is; only the first outputs, which reach
    // into the context, get a staged input of their own.
    Tensor tail;
    TENSOR_TRY(Tensor y, tensor::conv1d_stream(state.prev, x, prepared_, elu_out, tail));
    state.prev = std::move(tail);
    state.input = Tensor();
    return y;
  }
  // The input is [context | chunk] in one buffer: the chunk is staged behind
  // the kept context instead of concatenating both into a new tensor.
  const uint64_t batch = xd[0], channels = xd[1], len = h + t;
  const Shape shape{batch, channels, len};
  Tensor input;
  if (reusable(state, shape)) {
    input = state.input;
    float* p = input.mutable_data();
    // The kept context is the previous input's last h columns, starting at column t. memmove is
    // used because source and destination overlap when h > t: with h 6 and t 4, columns 4 to 9
    // move to 0 to 5.
    for (uint64_t r = 0; r < batch * channels; ++r) std::memmove(p + r * len, p + r * len + t, h * sizeof(float));
  } else {
    TENSOR_TRY(input, Tensor::empty(shape));
    // A fresh buffer takes each row's h context samples; contiguous() gives prev a flat row-by-row
    // layout to copy from.
    TENSOR_TRY(Tensor prev, state.prev.contiguous());
    const float* src = prev.data();
    float* p = input.mutable_data();
    for (uint64_t r = 0; r < batch * channels; ++r) std::memcpy(p + r * len, src + r * h, h * sizeof(float));
  }
  // The chunk is written after each row's h context columns, with the ELU applied here when elu is
  // set.
  TENSOR_CHECK(tensor::stage_input(x, elu, input, h));
  if (pad_replicate_ && state.first) {
    // The first chunk's left context is its first sample repeated.
    float* p = input.mutable_data();
    // Runs after staging, so the copied value is the chunk's first sample as staged, ELU included.
    for (uint64_t r = 0; r < batch * channels; ++r) std::fill_n(p + r * len, h, p[r * len + h]);
  }
  TENSOR_TRY(Tensor y, conv(input));
  // prev is a view of the buffer's last h columns, which lets the next call reuse the buffer in
  // place.
  TENSOR_TRY(state.prev, input.narrow(2, t, h));
  state.input = std::move(input);
  // first is cleared only on replicate layers; on other layers it stays true.
  if (pad_replicate_) state.first = false;
  return y;
}

// ---- StreamingConvTranspose1d ----

Result<StreamingConvTranspose1d> StreamingConvTranspose1d::load(const tensor::WeightPath& path, uint64_t in_channels,
                                                                uint64_t out_channels, uint64_t kernel_size,
                                                                uint64_t stride, uint64_t groups, bool bias) {
  const tensor::WeightPath p = path.pp("convtr");
  // A transposed convolution's "receptive field" is its kernel: dilation 1.
  TENSOR_CHECK(check_geometry(p, in_channels, out_channels, kernel_size, stride, 1, groups));
  StreamingConvTranspose1d out;
  TENSOR_TRY(out.weight_, p.get("weight", Shape{in_channels, out_channels / groups, kernel_size}));
  if (bias) {
    TENSOR_TRY(out.bias_, p.get("bias", Shape{out_channels}));
  }
  out.stride_ = stride;
  out.kernel_size_ = kernel_size;
  out.out_channels_ = out_channels;
  out.groups_ = groups;
  TENSOR_TRY(out.prepared_, tensor::ConvTranspose1dWeights::prepare(out.weight_, out.bias_ ? &*out.bias_ : nullptr,
                                                                    tensor::ConvTranspose1dParams{stride, groups}));
  return out;
}

Result<StreamingConvTr1dState> StreamingConvTranspose1d::init_state(uint64_t batch_size) const {
  // Kernel 4 with stride 2 gives a tail of 2 samples per channel.
  TENSOR_TRY(Tensor tail, Tensor::zeros(Shape{batch_size, out_channels_, kernel_size_ - stride_}));
  return StreamingConvTr1dState{std::move(tail)};
}

Result<Tensor> StreamingConvTranspose1d::forward(const Tensor& x, StreamingConvTr1dState& state) const {
  TENSOR_TRY(auto xd, x.dims3("streaming transposed convolution input"));
  if (xd[2] == 0) return tensor::fail("a streaming transposed convolution got an empty chunk; it needs at least one sample");
  const uint64_t h = state.tail.rank() == 3 ? state.tail.dim(2) : 0;
  // A kernel equal to the stride leaves no overlap, so each chunk's output is complete on its own.
  if (h == 0) return tensor::conv_transpose1d(x, prepared_);
  // The overlap's sums waiting in the state start this chunk's first samples;
  // the last kernel_size - stride samples' sums, before the bias, replace it.
  Tensor tail = state.tail;
  // The kernel works on a local handle and updates it to the new tail; the state takes that tail
  // only after success, so a failed call keeps the old one.
  TENSOR_TRY(Tensor emitted, tensor::conv_transpose1d_stream(x, prepared_, tail));
  state.tail = std::move(tail);
  return emitted;
}

}  // namespace vtts::conv
