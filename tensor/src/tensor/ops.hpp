#pragma once
// Neural-network operations over Tensor. All return new contiguous tensors.
//
// Summation order. Every dot product and every sum along an axis is computed
// in one fixed order that depends only on the values summed: 16 lane partial
// sums (element k goes to lane k mod 16, accumulated in index order; products
// with a fused multiply-add), then the lanes combined as the tree
// ((l + l+8) + (l+4 + l+12)) ... (see detail/kernels.hpp: dot_ref, sum_ref).
// Results therefore do not depend on the number of threads, on how many rows or
// frames one call handles, or on the instruction set chosen at load time; the
// vectorised kernels give the same bits as the scalar reference.
#include <optional>
#include <span>

#include "tensor/tensor.hpp"

namespace tensor {

// x (..., in) times weight (out, in) transposed, plus bias (out) when given:
// (..., out). The sum is rounded before the bias is added.
Result<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias = nullptr);

// Concatenation along an axis; every other axis must match. One input is returned shared.
Result<Tensor> cat(std::span<const Tensor> tensors, int axis);

// Layer norm over the last axis: (x - mean) / sqrt(var + eps) * weight + bias,
// var the biased variance; weight and bias have the size of the last axis.
Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);
// The same over the channels of x (batch, channels, time), time after time:
// the bits of layer_norm of x with its last two axes swapped, swapped back.
Result<Tensor> layer_norm_columns(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);

// Softmax over the last axis: exp(x - max) / sum. A row of -inf gives NaN.
Result<Tensor> softmax_last_dim(const Tensor& x);
// softmax(scores * scale + mask) over the last axis, the mask broadcast against
// scores; the same bits as the three separate operations.
Result<Tensor> softmax_scaled_masked(const Tensor& scores, float scale, const Tensor* mask);

struct Conv1dParams {
  size_t stride = 1;
  size_t padding = 0;  // zeros on both sides
  size_t dilation = 1;
  size_t groups = 1;
};
// x (B, Cin, T), weight (Cout, Cin / groups, K), bias (Cout):
// (B, Cout, (T + 2 padding - dilation (K - 1) - 1) / stride + 1). A layer that
// convolves every frame prepares its weights once instead (tensor/conv.hpp).
Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const Tensor* bias, const Conv1dParams& p);

struct ConvTranspose1dParams {
  size_t stride = 1;
  size_t groups = 1;
};
// x (B, Cin, T), weight (Cin, Cout / groups, K), bias (Cout): (B, Cout, (T - 1) stride + K),
// no padding, no output padding, dilation 1. Each input frame's contribution sums
// the input channels in order (fused multiply-add, not lane order); an output
// sample adds the contributions in increasing input order, then the bias.
Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight, const Tensor* bias,
                                const ConvTranspose1dParams& p);

// Rows of a table (V, D) selected by ids: (ids.size(), D). An id >= V fails.
Result<Tensor> embedding(const Tensor& table, std::span<const uint32_t> ids);

// Single-query attention over a key/value prefix, the generation step's hot path.
// q (B, 1, H, D); k and v (B, L, Hkv, D), any strides with unit stride on D
// (e.g. a narrowed view of a preallocated buffer); Hkv divides H, query head h
// uses key/value head h / (H / Hkv). For each batch and head: softmax over the
// L positions of (q . k_l) * scale, times v. Result (B, 1, H * D). The same bits
// as matmul + mul_scalar + softmax_last_dim + matmul on the same values.
Result<Tensor> attention_single_query(const Tensor& q, const Tensor& k, const Tensor& v, float scale);

// The same bits as the composite: for q (B, H, T, D), k and v (B, H, L, D),
// optional additive mask broadcast to (B, H, T, L): softmax(q kᵀ * scale + mask) v,
// (B, H, T, D).
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, const Tensor* mask);

// As attention(), for q (B, H, T, D), k and v (B, H, L, D) and an optional
// additive mask (T, L) (leading axes of size 1 allowed), but each query row
// works on its window alone: the keys from its mask's first finite entry to
// its last (all keys without a mask), summed from the window's first key. A
// row's bits then depend only on the keys it sees, not on where they sit in k
// or on how many rows one call has: T rows in one call equal T single-row calls
// over windows of the same keys. A row that sees no key gives zeros.
Result<Tensor> attention_windowed(const Tensor& q, const Tensor& k, const Tensor& v, float scale, const Tensor* mask);
// attention_windowed's values as channels: (B, H * D, T), head h's column d
// at channel h * D + d.
Result<Tensor> attention_windowed_columns(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                          const Tensor* mask);

// attention_windowed_columns run by the caller's own threads, head by head:
// for work that computes each head's queries, keys and values on the thread
// that then attends with them. prepare() checks the shapes and makes the
// output; it takes q, k and v where they lie, so their values may be written
// after it, before the heads that read them run. q is contiguous, and k and
// v have each head's positions D floats apart (a window of a longer buffer).
class WindowedAttentionHeads {
 public:
  [[nodiscard]] static Result<WindowedAttentionHeads> prepare(const Tensor& q, const Tensor& k, const Tensor& v,
                                                              float scale, const Tensor* mask);

  // Heads [h0, h1) of every batch row, on the calling thread, with the bits
  // of attention_windowed_columns; calls on disjoint heads may run at once.
  // Throws std::bad_alloc (its scratch).
  void run_heads(size_t h0, size_t h1) const;
  // (B, H * D, T), complete once every head has run.
  const Tensor& output() const noexcept { return out_; }

 private:
  friend Result<Tensor> attention_windowed(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                           const Tensor* mask);
  friend Result<Tensor> attention_windowed_columns(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                                   const Tensor* mask);
  WindowedAttentionHeads() = default;
  // Every task over the pool (the output as channels or not).
  static Result<Tensor> run_all(const Tensor& q, const Tensor& k, const Tensor& v, float scale, const Tensor* mask,
                                bool columns);
  // columns: the output as channels; in_place: q, k and v are read where
  // they lie (never copied).
  static Result<WindowedAttentionHeads> make(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                             const Tensor* mask, bool columns, bool in_place);
  size_t tasks() const noexcept;
  void run_task(size_t u) const;  // a block of one head's queries

  Tensor q_, k_, v_, mask_;
  mutable Tensor out_;  // written by disjoint tasks
  bool has_mask_ = false, columns_ = false;
  size_t batch_ = 0, heads_ = 0, t_ = 0, dims_ = 0, len_ = 0;
  float scale_ = 0.0f;
};

}  // namespace tensor
