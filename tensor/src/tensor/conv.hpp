#pragma once
// Convolution weights prepared once (when a layer loads) so that each call
// goes straight to the kernels: conv1d packs its weights into blocks of rows,
// conv_transpose1d into panels of columns. Results have the bits of
// conv1d / conv_transpose1d in ops.hpp (which prepare on every call).
// Prepared weights are immutable; copies share them and any number of threads
// may use them at once.
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "tensor/ops.hpp"
#include "tensor/tensor.hpp"

namespace tensor {

namespace detail {
class PackedWeights;
}  // namespace detail

// While one lives on a thread, the convolution weights that thread prepares
// are checked at once but packed by their first use (then once, whichever
// thread gets there first): for layers a process may never run, such as a
// voice-cloning encoder, whose packing takes as long as loading the rest of a
// model and some 75 MB. Scopes nest.
class DeferPacking {
 public:
  DeferPacking() noexcept;
  ~DeferPacking();
  DeferPacking(const DeferPacking&) = delete;
  DeferPacking& operator=(const DeferPacking&) = delete;

 private:
  bool outer_;
};

// Work on a convolution's output tiles as they are written, while each is
// still in the first-level cache (an activation, a scaled residual sum),
// instead of a pass of its own over the whole output. fn gets the tile at
// output (b, channel, t0): `rows` channels from `channel` on, `cols` samples
// from t0, channel rows `ldc` floats apart; it may read other tensors at the
// same place, and writes the tile only. Tiles run on the pool's threads in
// any order: fn must not depend on it.
struct ConvTileHook {
  void (*fn)(const void* ctx, float* tile, size_t ldc, size_t b, size_t channel, size_t rows, size_t t0,
             size_t cols);
  const void* ctx;
};

class Conv1dWeights {
 public:
  // weight (Cout, Cin / groups, K), bias (Cout) or null. Fails on a kernel size
  // of 0, a stride, dilation or group count of 0, or channels or a bias that do
  // not fit the groups.
  [[nodiscard]] static Result<Conv1dWeights> prepare(const Tensor& weight, const Tensor* bias, const Conv1dParams& p);

  const Conv1dParams& params() const noexcept { return params_; }
  const Shape& weight_shape() const noexcept { return weight_shape_; }
  bool has_bias() const noexcept { return !bias_.empty(); }
  // False while packing is deferred and no call has needed it yet.
  bool is_packed() const noexcept;

 private:
  friend Result<Tensor> conv1d(const Tensor& x, const Conv1dWeights& w);
  friend Result<void> conv1d_into(const Tensor& x, const Conv1dWeights& w, Tensor& out);
  friend Result<Tensor> conv1d_add(const Tensor& x, const Conv1dWeights& w, const Tensor& residual);
  friend Result<Tensor> conv1d_elu(const Tensor& x, const Conv1dWeights& w);
  friend Result<Tensor> conv1d_hooked(const Tensor& x, const Conv1dWeights& w, const ConvTileHook& hook);
  friend Result<Tensor> conv1d_pair(const Tensor& x, const Conv1dWeights& first, const Conv1dWeights& second,
                                    const Tensor& residual, bool elu_out);
  friend Result<Tensor> conv1d_stream(const Tensor& context, const Tensor& chunk, const Conv1dWeights& w,
                                      bool elu_out, Tensor& context_out);
  friend Result<Tensor> conv1d_pair_stream(const Tensor& context, const Tensor& chunk, bool elu_chunk,
                                           const Conv1dWeights& first, const Conv1dWeights& second,
                                           const Tensor& residual, bool elu_out, Tensor& context_out);
  Conv1dParams params_;
  Shape weight_shape_;
  // Per group: ceil(Cout / groups / kConvRowBlock) blocks of row-block packed
  // weights (see detail/conv_kernels.hpp), rows past Cout / groups zero.
  std::shared_ptr<const detail::PackedWeights> packed_;
  std::vector<float> bias_;
};

// x (B, Cin, T): as conv1d(x, weight, bias, params) for the prepared weights.
[[nodiscard]] Result<Tensor> conv1d(const Tensor& x, const Conv1dWeights& w);
// residual.add(conv1d(x, w)) with its bits, the sum taken as each output
// tile is written (no second pass over the output); residual has the
// output's shape.
[[nodiscard]] Result<Tensor> conv1d_add(const Tensor& x, const Conv1dWeights& w, const Tensor& residual);
// conv1d(x, w).elu(1) with its bits, the ELU applied as each output tile is
// written (the next layer's input activation, without a pass of its own).
[[nodiscard]] Result<Tensor> conv1d_elu(const Tensor& x, const Conv1dWeights& w);
// conv1d(x, w), `hook` applied to every output tile once it is written.
[[nodiscard]] Result<Tensor> conv1d_hooked(const Tensor& x, const Conv1dWeights& w, const ConvTileHook& hook);
// residual.add(conv1d(conv1d_elu(x, first), second)), then its ELU when
// `elu_out`, with the bits of those calls: a residual block's two
// convolutions. When `second` is one-tap (kernel 1, stride 1, no padding, one
// group) and `first` has stride 1, no padding and one group, both run column
// block by column block in one pass over the pool, each block's middle
// activation kept in the first-level cache instead of written out and read
// back; otherwise as the separate calls. residual has the output's shape.
[[nodiscard]] Result<Tensor> conv1d_pair(const Tensor& x, const Conv1dWeights& first, const Conv1dWeights& second,
                                         const Tensor& residual, bool elu_out = false);
// conv1d (its ELU when elu_out) of [context | chunk] with its bits, for a
// stride-1 convolution without padding: context (B, Cin, H) is the previous
// input's tail, H the kernel span less one; chunk (B, Cin, T) gives
// (B, Cout, T). Sets `context_out` to the input's last H samples, a new
// tensor. Outputs past the first H read the chunk where it is, so no pass
// copies it behind the context first. On failure `context_out` is left as it was.
[[nodiscard]] Result<Tensor> conv1d_stream(const Tensor& context, const Tensor& chunk, const Conv1dWeights& w,
                                           bool elu_out, Tensor& context_out);
// conv1d_pair over the input [context | chunk], the chunk through its ELU when
// `elu_chunk`, as a streaming residual block runs it: context (B, Cin, H) is
// the previous input's tail as the convolution read it, H the first
// convolution's span less one; chunk (B, Cin, T), residual (B, Cout, T).
// Returns conv1d_pair of that input with its bits and sets `context_out` to
// the input's last H samples, a new tensor. When the pair runs in one pass,
// each column block stages its own input instead of a pass over the whole
// input first. On failure `context_out` is left as it was.
[[nodiscard]] Result<Tensor> conv1d_pair_stream(const Tensor& context, const Tensor& chunk, bool elu_chunk,
                                                const Conv1dWeights& first, const Conv1dWeights& second,
                                                const Tensor& residual, bool elu_out, Tensor& context_out);
// The same bits into `out`: its storage is reused when it already has the
// result's shape and `out` is its only handle (a buffer kept from an earlier
// call, as a graph interpreter keeps one per step); otherwise `out` becomes a
// new tensor. On failure `out` is unspecified.
[[nodiscard]] Result<void> conv1d_into(const Tensor& x, const Conv1dWeights& w, Tensor& out);

// Writes x (B, C, T), or ELU(x) with alpha 1 when `elu` (the bits of
// x.elu(1)), into samples [at, at + T) of `buffer` (B, C, L), a contiguous
// tensor the caller alone holds: a streaming convolution stages each chunk
// behind the context it keeps, in place, instead of concatenating the two.
[[nodiscard]] Result<void> stage_input(const Tensor& x, bool elu, Tensor& buffer, size_t at);

// A linear map y = x Wᵀ prepared for the few dozen rows of a codec frame,
// taken as the columns of a channel-first tensor: the weights are packed once
// into blocks of rows that serve every column from one load
// (detail/linear_columns_kernels.hpp; where the CPU has no such kernel, as a
// one-tap convolution). Each output is the same lane-order dot product as in
// linear, so the bits are those of linear(x, weight).
class LinearWeights {
 public:
  // weight (out, in), bias (out) or null. Packs now, or under DeferPacking at
  // the first product.
  [[nodiscard]] static Result<LinearWeights> prepare(const Tensor& weight, const Tensor* bias = nullptr);

  size_t in_features() const noexcept { return in_; }
  size_t out_features() const noexcept { return out_; }
  // False while packing is deferred and no product has needed it yet.
  bool is_packed() const noexcept;

 private:
  friend Result<Tensor> linear(const Tensor& x, const LinearWeights& w);
  friend Result<Tensor> linear_columns(const Tensor& x, const LinearWeights& w, const ConvTileHook* hook);
  friend class LinearColumnsRows;
  std::shared_ptr<const detail::PackedWeights> packed_;  // with the kernel
  std::vector<float> bias_;
  std::optional<Conv1dWeights> conv_;  // without it
  size_t in_ = 0;
  size_t out_ = 0;
};

// x (..., in): (..., out), the bits of linear(x, weight, bias).
[[nodiscard]] Result<Tensor> linear(const Tensor& x, const LinearWeights& w);
// The same over columns: x (B, in, T) gives (B, out, T), the bits of linear
// on x with its last two axes swapped, swapped back, so that products in a
// row skip the transposes between them. `hook`, when given, takes every
// output tile as it is written (ConvTileHook: `rows` output channels by
// `cols` positions).
[[nodiscard]] Result<Tensor> linear_columns(const Tensor& x, const LinearWeights& w,
                                            const ConvTileHook* hook = nullptr);

// linear_columns(x, w, hook) by ranges of output rows, for a caller that runs
// its own threads over them (to go on with each range's outputs on the
// thread that computed them). prepare() checks the shapes and makes the
// output; run_rows() computes rows [row_begin, row_end) of every batch row
// and column on the calling thread, with linear_columns's bits, and gives
// their tiles to the hook. Calls on disjoint ranges may run at once. w must
// outlive the object.
class LinearColumnsRows {
 public:
  // Ranges start on a multiple of this (a vector of the kernel's rows).
  static constexpr size_t kRowAlign = 16;

  // False where the CPU has no kernel over columns: linear_columns then runs
  // as a convolution, whole.
  static bool supports(const LinearWeights& w) noexcept { return w.packed_ != nullptr; }
  // Fails where linear_columns would, and where !supports(w).
  [[nodiscard]] static Result<LinearColumnsRows> prepare(const Tensor& x, const LinearWeights& w,
                                                         const ConvTileHook* hook);

  // row_begin a multiple of kRowAlign; row_end one too, or w's out_features.
  void run_rows(size_t row_begin, size_t row_end) const noexcept;
  // (B, out, T), complete once every row has run.
  const Tensor& output() const noexcept { return out_; }

 private:
  LinearColumnsRows() = default;
  Tensor x_;
  mutable Tensor out_;  // written by disjoint ranges
  const float* w_ = nullptr;
  const float* bias_ = nullptr;
  ConvTileHook hook_{};
  size_t batch_ = 0, k_ = 0, n_ = 0, t_ = 0;
};

// x (..., k) as columns (1, k, rows), rows = the product of the leading axes,
// and back: from_columns(y (1, n, rows), shape (..., n)).
[[nodiscard]] Result<Tensor> to_columns(const Tensor& x);
[[nodiscard]] Result<Tensor> from_columns(const Tensor& y, const Shape& shape);

class ConvTranspose1dWeights {
 public:
  // weight (Cin, Cout / groups, K), bias (Cout) or null. Fails on a stride or
  // group count of 0, or a bias that does not fit.
  [[nodiscard]] static Result<ConvTranspose1dWeights> prepare(const Tensor& weight, const Tensor* bias,
                                                              const ConvTranspose1dParams& p);

  const ConvTranspose1dParams& params() const noexcept { return params_; }
  const Shape& weight_shape() const noexcept { return weight_shape_; }
  bool has_bias() const noexcept { return !bias_.empty(); }
  // False while packing is deferred and no call has needed it yet.
  bool is_packed() const noexcept;

 private:
  friend Result<Tensor> conv_transpose1d(const Tensor& x, const ConvTranspose1dWeights& w);
  friend Result<void> conv_transpose1d_into(const Tensor& x, const ConvTranspose1dWeights& w, Tensor& out);
  friend Result<Tensor> conv_transpose1d_stream(const Tensor& x, const ConvTranspose1dWeights& w, Tensor& carry);
  ConvTranspose1dParams params_;
  Shape weight_shape_;
  // Per group: the (output channel, tap) columns in panels of 16, each panel
  // all input channels' rows in order (see detail/conv_kernels.hpp), zero-padded.
  std::shared_ptr<const detail::PackedWeights> packed_;
  std::vector<float> bias_;
};

// x (B, Cin, T): as conv_transpose1d(x, weight, bias, params) for the prepared weights.
[[nodiscard]] Result<Tensor> conv_transpose1d(const Tensor& x, const ConvTranspose1dWeights& w);
// The same bits into `out`, reusing its storage as conv1d_into does.
[[nodiscard]] Result<void> conv_transpose1d_into(const Tensor& x, const ConvTranspose1dWeights& w, Tensor& out);

// One chunk of a stream whose frames overlap the next chunk's (K >= stride,
// H = K - stride): returns the T stride samples the chunk finishes and
// replaces `carry` (B, Cout, H) by a new tensor holding the sums, without
// bias, of the H samples still open. A stream that starts from a zero carry
// gives, bit for bit, conv_transpose1d of all its frames in one call, however
// it is cut into chunks: each sample adds its frames' contributions in frame
// order, then the bias. On failure `carry` is left as it was.
[[nodiscard]] Result<Tensor> conv_transpose1d_stream(const Tensor& x, const ConvTranspose1dWeights& w,
                                                     Tensor& carry);

}  // namespace tensor
