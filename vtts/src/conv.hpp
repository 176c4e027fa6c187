#pragma once
// Causal streaming convolutions over channel-first signals (batch, channels,
// time) delivered in chunks. Each state carries exactly what the next chunk
// needs, so a stream cut into chunks (of whole strides) gives the output of one
// pass. A forward call never writes into a state's tensors: it stores new ones,
// so copies of a state that share storage stay valid while either advances.
#include <cstdint>
#include <optional>

#include "tensor/conv.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"

namespace vtts::conv {

struct StreamingConv1dState {
  tensor::Tensor prev;  // (batch, in_channels, context_len): the last input samples
  bool first = true;    // until a pad_replicate layer has seen its first chunk
  // The last call's input, context and chunk, of which `prev` is the tail: the
  // next chunk of the same length is staged into it in place while nobody
  // else holds it (a copied state does, and then gets a buffer of its own).
  tensor::Tensor input;
};

class StreamingConv1d {
 public:
  // Enters "conv"; reads "weight" (out_channels, in_channels / groups,
  // kernel_size) and, when `bias`, "bias" (out_channels). Refuses a kernel,
  // stride, dilation or group count of 0, groups that do not divide both channel
  // counts, and a stride beyond the receptive field (dilation (kernel - 1) + 1).
  [[nodiscard]] static tensor::Result<StreamingConv1d> load(const tensor::WeightPath& path, uint64_t in_channels,
                                                            uint64_t out_channels, uint64_t kernel_size,
                                                            uint64_t stride, uint64_t dilation, bool pad_replicate,
                                                            uint64_t groups, bool bias);

  // prev: zeros (batch, in_channels, context_len); first = true.
  [[nodiscard]] tensor::Result<StreamingConv1dState> init_state(uint64_t batch_size) const;

  // x (batch, in_channels, T), T at least the stride (a multiple of it keeps
  // frames aligned across chunks): (batch, out_channels, frames). The state is
  // replaced only after the convolution succeeded.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, StreamingConv1dState& state) const;
  // forward(x.elu(1)) with the same bits, the ELU applied while staging the chunk.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_elu(const tensor::Tensor& x,
                                                           StreamingConv1dState& state) const;
  // residual.add(forward_elu(x, state)) with the same bits, added as the
  // output is written; residual has the output's shape.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_elu_add(const tensor::Tensor& x, StreamingConv1dState& state,
                                                               const tensor::Tensor& residual) const;
  // forward(x).add(residual) and forward_elu(x).elu(1) with the same bits: the
  // sum and the output's ELU taken as the output is written. A convolution
  // that feeds another one's ELU can apply it on its way out.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_add(const tensor::Tensor& x, StreamingConv1dState& state,
                                                           const tensor::Tensor& residual) const;
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_elu_elu(const tensor::Tensor& x,
                                                               StreamingConv1dState& state) const;
  // forward(x).elu(1) with the same bits, the ELU taken as the output is written.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_elu_out(const tensor::Tensor& x,
                                                               StreamingConv1dState& state) const;
  // residual.add(next.forward(forward_elu_elu(x, state), next_state)), then
  // its ELU when elu_out, with the same bits: a residual block's branch. When
  // `next` keeps no context (one tap), both convolutions run as one pass.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_elu_pair(const tensor::Tensor& x, StreamingConv1dState& state,
                                                                const StreamingConv1d& next,
                                                                StreamingConv1dState& next_state,
                                                                const tensor::Tensor& residual, bool elu_out) const;

  // (kernel_size - 1) dilation + 1 - stride: the receptive field less one stride.
  uint64_t context_len() const noexcept { return (kernel_size_ - 1) * dilation_ + 1 - stride_; }
  const tensor::Tensor& weight() const noexcept { return weight_; }
  const std::optional<tensor::Tensor>& bias() const noexcept { return bias_; }
  uint64_t stride() const noexcept { return stride_; }
  uint64_t dilation() const noexcept { return dilation_; }
  uint64_t kernel_size() const noexcept { return kernel_size_; }
  uint64_t in_channels() const noexcept { return in_channels_; }
  uint64_t groups() const noexcept { return groups_; }
  bool pad_replicate() const noexcept { return pad_replicate_; }

 private:
  StreamingConv1d() = default;
  [[nodiscard]] tensor::Result<tensor::Tensor> step(const tensor::Tensor& x, bool elu, StreamingConv1dState& state,
                                                    const tensor::Tensor* residual = nullptr,
                                                    bool elu_out = false,
                                                    const StreamingConv1d* next = nullptr) const;
  tensor::Tensor weight_;
  std::optional<tensor::Tensor> bias_;
  tensor::Conv1dWeights prepared_;  // weight_ and bias_ arranged for the kernel once, at load
  uint64_t stride_ = 1;
  uint64_t dilation_ = 1;
  uint64_t kernel_size_ = 1;
  uint64_t in_channels_ = 0;
  uint64_t groups_ = 1;
  bool pad_replicate_ = false;
};

struct StreamingConvTr1dState {
  // (batch, out_channels, kernel_size - stride): the previous call's overlap,
  // without bias, waiting for the next input's contributions.
  tensor::Tensor tail;
};

class StreamingConvTranspose1d {
 public:
  // Enters "convtr"; reads "weight" (in_channels, out_channels / groups,
  // kernel_size) and, when `bias`, "bias" (out_channels). Refuses a kernel,
  // stride or group count of 0, groups that do not divide both channel counts,
  // and a stride beyond the kernel.
  [[nodiscard]] static tensor::Result<StreamingConvTranspose1d> load(const tensor::WeightPath& path,
                                                                     uint64_t in_channels, uint64_t out_channels,
                                                                     uint64_t kernel_size, uint64_t stride,
                                                                     uint64_t groups, bool bias);

  // tail: zeros (batch, out_channels, kernel_size - stride).
  [[nodiscard]] tensor::Result<StreamingConvTr1dState> init_state(uint64_t batch_size) const;

  // x (batch, in_channels, T), T >= 1: (batch, out_channels, T stride). The
  // last kernel_size - stride samples stay in the state; there is no flush.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, StreamingConvTr1dState& state) const;

  const tensor::Tensor& weight() const noexcept { return weight_; }
  const std::optional<tensor::Tensor>& bias() const noexcept { return bias_; }
  uint64_t stride() const noexcept { return stride_; }
  uint64_t kernel_size() const noexcept { return kernel_size_; }
  uint64_t out_channels() const noexcept { return out_channels_; }
  uint64_t groups() const noexcept { return groups_; }

 private:
  StreamingConvTranspose1d() = default;
  tensor::Tensor weight_;
  std::optional<tensor::Tensor> bias_;
  tensor::ConvTranspose1dWeights prepared_;
  uint64_t stride_ = 1;
  uint64_t kernel_size_ = 1;
  uint64_t out_channels_ = 0;
  uint64_t groups_ = 1;
};

}  // namespace vtts::conv
