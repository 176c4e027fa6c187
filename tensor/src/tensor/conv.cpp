// 1-D convolution and transposed convolution over (batch, channels, time).
//
// conv1d: every output sample is one lane-order dot product of a weight row
// (Cin/groups * K values, (input channel, tap) order) with the input patch
// under it, so results do not depend on how the time axis is cut into calls
// or tasks. The kernel runs along time: a tile of output channels shares each
// load of the input, and the weights come packed in row blocks (prepared once).
// conv_transpose1d: each input frame's contribution sums the input channels in
// order (fused multiply-add); per output sample the contributions of the input
// frames are added in increasing input order, then the bias.
//
// This file holds conv1d; conv_transpose.cpp the transposed convolution and
// conv_staging.cpp the staging and column layout of streamed chunks.
#include "tensor/conv.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <cstring>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "tensor/detail/conv_common.hpp"
#include "tensor/detail/conv_kernels.hpp"
#include "tensor/detail/guard.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/packed_weights.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {

namespace {
thread_local bool t_defer_packing = false;
}  // namespace

DeferPacking::DeferPacking() noexcept : outer_(!t_defer_packing) { t_defer_packing = true; }
DeferPacking::~DeferPacking() {
  if (outer_) t_defer_packing = false;
}

namespace detail {

bool packing_deferred() noexcept { return t_defer_packing; }

// Packed weights: first touching fresh 4 KiB pages costs about 5 ms a
// megabyte here (a fault per page), so buffers from 2 MiB up ask for
// transparent huge pages (a fault per 2 MiB).
std::shared_ptr<float[]> packed_buffer(size_t n) {
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t bytes = n * sizeof(float);
  if (bytes < kHuge) return std::shared_ptr<float[]>(new float[n]);
  const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
  void* p = std::aligned_alloc(kHuge, rounded);
  if (!p) throw std::bad_alloc();
  (void)madvise(p, rounded, MADV_HUGEPAGE);  // advice only: 4 KiB pages work too
  return std::shared_ptr<float[]>(static_cast<float*>(p), [](float* q) { std::free(q); });
}

Result<std::vector<float>> contiguous_values(const Tensor& t) {
  TENSOR_TRY(Tensor c, t.contiguous());
  return std::vector<float>(c.data(), c.data() + c.elem_count());
}

// `reuse` when it can hold a result of `shape` that nobody else sees (the only
// handle of writable, contiguous storage of exactly that size), else a new
// tensor; zero-filled when asked.
Result<Tensor> output_buffer(const Shape& shape, Tensor* reuse, bool zero) {
  if (reuse && reuse->shape() == shape && reuse->is_contiguous() && reuse->offset() == 0 && reuse->storage() &&
      reuse->storage().use_count() == 1 && reuse->storage()->is_writable() &&
      reuse->storage()->size() == shape.elem_count()) {
    if (zero && shape.elem_count() > 0) std::fill_n(reuse->mutable_data(), shape.elem_count(), 0.0f);
    return *reuse;
  }
  return zero ? Tensor::zeros(shape) : Tensor::empty(shape);
}

}  // namespace detail

using detail::contiguous_values;
using detail::output_buffer;
using detail::run_units;
using detail::run_units_tied;
using detail::trim_scratch;

namespace {

// n floats of v from the first 64-byte boundary in it (v resized to fit).
float* line_aligned(std::vector<float>& v, size_t n) {
  constexpr size_t kLine = 64 / sizeof(float);
  v.resize(n + kLine - 1);
  const size_t skew = reinterpret_cast<uintptr_t>(v.data()) / sizeof(float) % kLine;
  return v.data() + (kLine - skew) % kLine;
}

// Output frames up to which a one-off conv1d skips packing its weights.
constexpr size_t kFewFrames = 8;

float at(const Tensor& x, size_t b, size_t c, size_t t) {
  return x.data()[static_cast<int64_t>(b) * x.stride(0) + static_cast<int64_t>(c) * x.stride(1) +
                  static_cast<int64_t>(t) * x.stride(2)];
}

}  // namespace

// ---- conv1d ----

Result<Conv1dWeights> Conv1dWeights::prepare(const Tensor& weight, const Tensor* bias, const Conv1dParams& p) {
  return detail::guarded("conv1d", [&]() -> Result<Conv1dWeights> {
    TENSOR_TRY(auto wd, weight.dims3("conv1d weight"));
    const auto [cout, cin_g, ksize] = wd;
    if (p.groups == 0 || p.stride == 0 || p.dilation == 0)
      return fail("conv1d: stride, dilation and groups must be at least 1");
    if (cout % p.groups != 0)
      return fail(fmt::format("conv1d: weight {} does not fit {} groups", weight.shape().to_string(), p.groups));
    if (bias && !(bias->shape() == Shape{cout}))
      return fail(
          fmt::format("conv1d: bias shape {} does not match {} output channels", bias->shape().to_string(), cout));
    if (ksize == 0) return fail("conv1d: kernel size 0");
    Conv1dWeights out;
    out.params_ = p;
    out.weight_shape_ = weight.shape();
    if (bias) {
      TENSOR_TRY(out.bias_, contiguous_values(*bias));
    }
    TENSOR_TRY(Tensor w, weight.contiguous());
    const size_t cout_g = cout / p.groups, row = cin_g * ksize, groups = p.groups;
    out.packed_ = detail::PackedWeights::make([w = std::move(w), cout_g, row, groups] {
      const size_t blocks = (cout_g + detail::kConvRowBlock - 1) / detail::kConvRowBlock;
      const size_t block_size = detail::kConvRowBlock * 16 * detail::conv_lane_len(row);
      // Block by block over the pool, each zeroed where it is written (no
      // separate pass over cold memory first): a codec's transformer packs
      // tens of megabytes at load.
      std::shared_ptr<float[]> packed = detail::packed_buffer(groups * blocks * block_size);
      const float* wp = w.data();
      float* pp = packed.get();
      const size_t slots = 16 * detail::conv_lane_len(row);
      parallel_for(groups * blocks, [&](size_t gb) {
        const size_t g = gb / blocks, o0 = gb % blocks * detail::kConvRowBlock;
        float* block = pp + gb * block_size;
        const size_t rows = std::min(detail::kConvRowBlock, cout_g - o0);
        if (rows < detail::kConvRowBlock || row < slots) std::fill_n(block, block_size, 0.0f);
        for (size_t r = 0; r < rows; ++r) {
          const float* src = wp + (g * cout_g + o0 + r) * row;
          for (size_t k = 0; k < row; ++k) block[detail::conv_slot(k, row) * detail::kConvRowBlock + r] = src[k];
        }
      });
      return packed;
    });
    return out;
  });
}

// `residual`, when given, is contiguous with the output's shape and is added
// to each tile as it is written (residual first, as residual.add(y) adds).
static Result<Tensor> conv1d_impl(const Tensor& x, const Conv1dWeights& w, const Shape& wshape,
                                  const float* packed, const std::vector<float>& bias,
                                  Tensor* reuse = nullptr, const float* residual = nullptr, bool elu_out = false,
                                  const ConvTileHook* hook = nullptr, float* into = nullptr, size_t into_ld = 0) {
  TENSOR_TRY(auto xd, x.dims3("conv1d input"));
  const auto [batch, cin, t_in] = xd;
  const Conv1dParams& p = w.params();
  const size_t cout = wshape[0], cin_g = wshape[1], ksize = wshape[2];
  if (cin != cin_g * p.groups)
    return fail(fmt::format("conv1d: input {} and weight {} do not match for {} groups", x.shape().to_string(),
                            wshape.to_string(), p.groups));
  const size_t span = p.dilation * (ksize - 1) + 1;
  const size_t padded = t_in + 2 * p.padding;
  if (padded < span)
    return fail(fmt::format("conv1d: input of {} samples (padding {}) is shorter than the kernel span {}", t_in,
                            p.padding, span));
  const size_t t_out = (padded - span) / p.stride + 1;
  // `into`, when given, takes the outputs instead of a new tensor: row
  // (b, oc) at into + (b cout + oc) into_ld.
  Tensor out;
  if (!into) {
    TENSOR_TRY(out, output_buffer(Shape{batch, cout, t_out}, reuse, false));
    if (out.elem_count() == 0) return out;
  } else if (batch * cout * t_out == 0) {
    return out;
  }
  const size_t ld_out = into ? into_ld : t_out;
  const size_t groups = p.groups, cout_g = cout / groups, row = cin_g * ksize;
  const size_t blocks = (cout_g + detail::kConvRowBlock - 1) / detail::kConvRowBlock;
  const size_t block_size = detail::kConvRowBlock * 16 * detail::conv_lane_len(row);

  // The kernel reads input row p of an output frame t at x[off[p] + t]: the
  // input itself when it runs along time with stride 1 and no padding, else a
  // staged copy split into `stride` phases, padding included
  // (stage[c][phase][u] = padded input at u * stride + phase).
  thread_local std::vector<int64_t> off;  // in the kernel's lane-major order
  thread_local std::vector<float> stage;
  off.assign(16 * detail::conv_lane_len(row), 0);
  const float* xp = x.data();
  int64_t batch_stride = x.stride(0), chan_stride = x.stride(1);
  const bool direct = p.stride == 1 && p.padding == 0 && (x.stride(2) == 1 || t_in == 1);
  if (direct) {
    for (size_t ic = 0; ic < cin_g; ++ic)
      for (size_t kk = 0; kk < ksize; ++kk)
        off[detail::conv_slot(ic * ksize + kk, row)] =
            static_cast<int64_t>(ic) * chan_stride + static_cast<int64_t>(kk * p.dilation);
  } else {
    const size_t s = p.stride, u_len = (padded + s - 1) / s;
    stage.assign(batch * cin * s * u_len, 0.0f);
    const int64_t xs_t = x.stride(2);
    for (size_t b = 0; b < batch; ++b)
      for (size_t c = 0; c < cin; ++c) {
        const float* src = xp + static_cast<int64_t>(b) * x.stride(0) + static_cast<int64_t>(c) * x.stride(1);
        float* dst = stage.data() + (b * cin + c) * s * u_len;
        for (size_t t = 0; t < t_in; ++t) {
          const size_t q = t + p.padding;
          dst[(q % s) * u_len + q / s] = src[static_cast<int64_t>(t) * xs_t];
        }
      }
    for (size_t ic = 0; ic < cin_g; ++ic)
      for (size_t kk = 0; kk < ksize; ++kk) {
        const size_t d = kk * p.dilation;
        off[detail::conv_slot(ic * ksize + kk, row)] = static_cast<int64_t>(ic * s * u_len + (d % s) * u_len + d / s);
      }
    xp = stage.data();
    chan_stride = static_cast<int64_t>(s * u_len);
    batch_stride = static_cast<int64_t>(cin) * chan_stride;
  }

  // Units: (batch, group, block of columns, block of rows); each writes its own
  // outputs, so their order and grouping into tasks change no bit.
  // Column blocks of at most 384, as many as make equal time parts on the
  // threads (parallel_for_tied): a long signal's parts are then read where the
  // stage before wrote them (the codec's output convolution was slower on
  // two threads than on one, 5 blocks of 384 shared out as they came).
  const size_t threads = tied_parts(), row_block = detail::kConvRowBlock;
  size_t col_blocks = (t_out + 383) / 384;
  if (threads > 1 && col_blocks > 1) col_blocks = (col_blocks + threads - 1) / threads * threads;
  const size_t col_block = std::min<size_t>(384, ((t_out + col_blocks - 1) / col_blocks + 15) / 16 * 16);
  col_blocks = (t_out + col_block - 1) / col_block;
  const size_t unit_fmas = std::min(col_block, t_out) * std::min(row_block, cout_g) * std::max<size_t>(row, 1);
  const detail::ConvLanesFn kernel = detail::kernels().conv_lanes;
  const detail::EluFn elu_fn = detail::kernels().elu;
  float* op = into ? into : out.mutable_data();
  const float* wp = packed;
  const float* bp = bias.empty() ? nullptr : bias.data();
  const int64_t* offp = off.data();
  run_units_tied(batch * groups * col_blocks * blocks, unit_fmas, [&](size_t u) {
    const size_t rb = u % blocks;
    const size_t cb = (u / blocks) % col_blocks;
    const size_t g = (u / (blocks * col_blocks)) % groups;
    const size_t b = u / (blocks * col_blocks * groups);
    const size_t r0 = rb * row_block, c0 = cb * col_block;
    const size_t oc = g * cout_g + r0;
    const float* xg = xp + static_cast<int64_t>(b) * batch_stride + static_cast<int64_t>(g * cin_g) * chan_stride;
    const size_t rows = std::min(row_block, cout_g - r0), cols = std::min(col_block, t_out - c0);
    float* tile = op + (b * cout + oc) * ld_out + c0;
    kernel(wp + (g * blocks + rb) * block_size, row, xg + c0, offp, bp ? bp + oc : nullptr, tile, ld_out, rows, cols);
    if (residual) {
      // While the tile is still in the first-level cache.
      const float* res = residual + (b * cout + oc) * t_out + c0;
      for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < cols; ++j) tile[r * ld_out + j] = res[r * t_out + j] + tile[r * ld_out + j];
    }
    if (elu_out)
      for (size_t r = 0; r < rows; ++r) elu_fn(tile + r * ld_out, tile + r * ld_out, cols, 1.0f);
    if (hook) hook->fn(hook->ctx, tile, ld_out, b, oc, rows, c0, cols);
  });
  trim_scratch(stage);
  return out;
}

bool Conv1dWeights::is_packed() const noexcept { return packed_ && packed_->is_packed(); }

Result<Tensor> conv1d(const Tensor& x, const Conv1dWeights& w) {
  if (!w.packed_) return fail("conv1d: weights not prepared");
  return detail::guarded("conv1d", [&] { return conv1d_impl(x, w, w.weight_shape_, w.packed_->get(), w.bias_); });
}

// residual.add(conv1d(x, w)), and its ELU when elu_out, each taken as a tile is written.
static Result<Tensor> conv1d_add_impl(const Tensor& x, const Conv1dWeights& w, const Shape& wshape, const float* packed,
                                      const std::vector<float>& bias, const Tensor& residual, bool elu_out) {
  TENSOR_TRY(auto xd, x.dims3("conv1d input"));
  const Conv1dParams& p = w.params();
  const size_t span = p.dilation * (wshape[2] - 1) + 1, padded = xd[2] + 2 * p.padding;
  const Shape want{xd[0], wshape[0], padded >= span ? (padded - span) / p.stride + 1 : 0};
  if (!(residual.shape() == want))
    return fail(fmt::format("conv1d: residual {} does not match the output {}", residual.shape().to_string(),
                            want.to_string()));
  TENSOR_TRY(Tensor rc, residual.contiguous());
  return conv1d_impl(x, w, wshape, packed, bias, nullptr, rc.data(), elu_out);
}

Result<Tensor> conv1d_add(const Tensor& x, const Conv1dWeights& w, const Tensor& residual) {
  if (!w.packed_) return fail("conv1d: weights not prepared");
  return detail::guarded("conv1d", [&] {
    return conv1d_add_impl(x, w, w.weight_shape_, w.packed_->get(), w.bias_, residual, false);
  });
}

Result<Tensor> conv1d_elu(const Tensor& x, const Conv1dWeights& w) {
  if (!w.packed_) return fail("conv1d: weights not prepared");
  return detail::guarded("conv1d", [&] {
    return conv1d_impl(x, w, w.weight_shape_, w.packed_->get(), w.bias_, nullptr, nullptr, true);
  });
}

Result<Tensor> conv1d_hooked(const Tensor& x, const Conv1dWeights& w, const ConvTileHook& hook) {
  if (!w.packed_) return fail("conv1d: weights not prepared");
  return detail::guarded("conv1d", [&] {
    return conv1d_impl(x, w, w.weight_shape_, w.packed_->get(), w.bias_, nullptr, nullptr, false, &hook);
  });
}

Result<Tensor> conv1d_stream(const Tensor& context, const Tensor& chunk, const Conv1dWeights& w, bool elu_out,
                             Tensor& context_out) {
  if (!w.packed_) return fail("conv1d: weights not prepared");
  return detail::guarded("conv1d", [&]() -> Result<Tensor> {
    TENSOR_TRY(auto cd, context.dims3("conv1d context"));
    TENSOR_TRY(auto xd, chunk.dims3("conv1d chunk"));
    const auto [batch, cin, t] = xd;
    const Conv1dParams& p = w.params_;
    const size_t h = cd[2], span = p.dilation * (w.weight_shape_[2] - 1) + 1, cout = w.weight_shape_[0];
    if (cd[0] != batch || cd[1] != cin || h + 1 != span || p.stride != 1 || p.padding != 0)
      return fail(fmt::format("conv1d: context {} does not fit chunk {} for a kernel span of {} (stride {}, padding {})",
                              context.shape().to_string(), chunk.shape().to_string(), span, p.stride, p.padding));
    TENSOR_TRY(Tensor ctx, context.contiguous());
    TENSOR_TRY(Tensor xc, chunk.stride(2) == 1 || t <= 1 ? Result<Tensor>(chunk) : chunk.copy());
    const float* cp = ctx.data();
    const float* xp = xc.data();
    // Samples z0 .. z0 + n - 1 of [context | chunk] for (b, ic).
    auto copy_in = [&](size_t b, size_t ic, size_t z0, size_t n, float* d) {
      const size_t from_ctx = z0 < h ? std::min(h - z0, n) : 0;
      if (from_ctx > 0) std::memcpy(d, cp + (b * cin + ic) * h + z0, from_ctx * sizeof(float));
      if (n > from_ctx)
        std::memcpy(d + from_ctx,
                    xp + static_cast<int64_t>(b) * xc.stride(0) + static_cast<int64_t>(ic) * xc.stride(1) +
                        static_cast<int64_t>(z0 + from_ctx - h),
                    (n - from_ctx) * sizeof(float));
    };
    // Outputs [0, head) read the context: a small staged input of their own.
    // The rest read the chunk in place.
    const size_t head = std::min(h, t);
    TENSOR_TRY(Tensor staged, Tensor::empty(Shape{batch, cin, h + head}));
    for (size_t b = 0; b < batch; ++b)
      for (size_t ic = 0; ic < cin; ++ic) copy_in(b, ic, 0, h + head, staged.mutable_data() + (b * cin + ic) * (h + head));
    TENSOR_TRY(Tensor tail, Tensor::empty(Shape{batch, cin, h}));
    for (size_t b = 0; b < batch; ++b)
      for (size_t ic = 0; ic < cin; ++ic) copy_in(b, ic, t, h, tail.mutable_data() + (b * cin + ic) * h);
    TENSOR_TRY(Tensor out, Tensor::empty(Shape{batch, cout, t}));
    if (batch * cout * t > 0) {
      const float* packed = w.packed_->get();
      TENSOR_TRY(Tensor y0, conv1d_impl(staged, w, w.weight_shape_, packed, w.bias_, nullptr, nullptr, elu_out, nullptr,
                                        out.mutable_data(), t));
      if (t > h) {
        TENSOR_TRY(Tensor y1, conv1d_impl(xc, w, w.weight_shape_, packed, w.bias_, nullptr, nullptr, elu_out,
                                          nullptr, out.mutable_data() + h, t));
      }
    }
    context_out = std::move(tail);
    return out;
  });
}

Result<void> conv1d_into(const Tensor& x, const Conv1dWeights& w, Tensor& out) {
  if (!w.packed_) return fail("conv1d: weights not prepared");
  if (out.shares_storage_with(x)) out = Tensor();
  TENSOR_TRY(Tensor y, detail::guarded("conv1d", [&] { return conv1d_impl(x, w, w.weight_shape_, w.packed_->get(), w.bias_, &out); }));
  out = std::move(y);
  return {};
}

namespace {

// Whether conv1d_pair runs both convolutions in one pass over column blocks
// for an input of t_in samples.
bool pair_fusable(const Conv1dParams& p1, const Shape& s1, const Conv1dParams& p2, const Shape& s2, size_t cin,
                  size_t t_in) {
  const size_t span = p1.dilation * (s1[2] - 1) + 1;
  return p1.stride == 1 && p1.padding == 0 && p1.groups == 1 && p2.stride == 1 && p2.padding == 0 &&
         p2.groups == 1 && s2[2] == 1 && s2[1] == s1[0] && cin == s1[1] && t_in >= span;
}

// The one pass of a fusable pair over (batch, column block) units. Each unit
// gets its input block from `stage(b, c0, len)`: a pointer p with input
// channel ic's samples c0 .. c0 + len - 1 at p[ic * in_stride + ...] (the
// input itself, or a block the unit has staged), len = its columns plus the
// first convolution's span less one.
template <class Stage>
Result<Tensor> pair_pass(size_t batch, size_t cin, size_t t_out, const Conv1dParams& p1, const Shape& s1,
                         const float* w1, const float* b1, const float* w2, const float* b2, const Shape& s2,
                         const Tensor& residual, bool elu_out, int64_t in_stride, size_t width, Stage&& stage) {
  const size_t mid = s1[0], cout = s2[0];
  const Shape shape{batch, cout, t_out};
  if (!(residual.shape() == shape))
    return fail(fmt::format("conv1d: residual {} does not match the output {}", residual.shape().to_string(),
                            shape.to_string()));
  TENSOR_TRY(Tensor rc, residual.contiguous());
  TENSOR_TRY(Tensor out, Tensor::empty(shape));
  if (out.elem_count() == 0) return out;
  const size_t row1 = cin * s1[2], row2 = mid, span = p1.dilation * (s1[2] - 1) + 1;
  const size_t col_units = (t_out + width - 1) / width;
  thread_local std::vector<int64_t> off1, off2;
  off1.assign(16 * detail::conv_lane_len(row1), 0);
  off2.assign(16 * detail::conv_lane_len(row2), 0);
  for (size_t ic = 0; ic < cin; ++ic)
    for (size_t kk = 0; kk < s1[2]; ++kk)
      off1[detail::conv_slot(ic * s1[2] + kk, row1)] =
          static_cast<int64_t>(ic) * in_stride + static_cast<int64_t>(kk * p1.dilation);
  for (size_t ic = 0; ic < mid; ++ic) off2[detail::conv_slot(ic, row2)] = static_cast<int64_t>(ic * width);
  const size_t blocks2 = (cout + detail::kConvRowBlock - 1) / detail::kConvRowBlock;
  const size_t bsize2 = detail::kConvRowBlock * 16 * detail::conv_lane_len(row2);
  const detail::ConvLanesFn kernel = detail::kernels().conv_lanes;
  const detail::EluFn elu_fn = detail::kernels().elu;
  const float* res = rc.data();
  float* op = out.mutable_data();
  const int64_t* o1 = off1.data();
  const int64_t* o2 = off2.data();
  // Column units tied to threads: the transposed convolution before a
  // residual block splits its output's time axis alike (and the block after
  // reads this one's output the same way).
  run_units_tied(batch * col_units, width * (mid * row1 + cout * row2), [&](size_t u) {
    const size_t b = u / col_units, c0 = u % col_units * width, cols = std::min(width, t_out - c0);
    // The middle block from a line boundary, so that its rows (whole lines
    // apart for the usual widths) take the second convolution's loads
    // without splits: the 128- and 64-channel blocks 3-4% faster.
    thread_local std::vector<float> h_store;
    float* const hp = line_aligned(h_store, mid * width);
    // The unit's outputs are a new buffer, usually out of every cache by the
    // time a frame gets here: fetch their lines for writing now, so that they
    // arrive while the first convolution runs instead of stalling each store
    // of the second (the rows lie t_out apart, too many streams for the
    // hardware prefetchers).
    for (size_t r = 0; r < cout; ++r) {
      const char* row = reinterpret_cast<const char*>(op + (b * cout + r) * t_out + c0);
      for (size_t at = 0; at < cols * sizeof(float); at += 64) __builtin_prefetch(row + at, 1, 3);
    }
    const float* xb = stage(b, c0, cols + span - 1);
    // All middle rows in one call, so that the kernel picks its tiles for
    // the whole height (AVX-512: 8 x 3 for 32 or 64 rows) rather than for a
    // 24-row block and the rows left over (12 x 2, with a 12 x 1 tail on a
    // 240-column unit): the 64-channel block 3% faster.
    kernel(w1, row1, xb, o1, b1, hp, width, mid, cols);
    for (size_t r = 0; r < mid; ++r) elu_fn(hp + r * width, hp + r * width, cols, 1.0f);
    for (size_t rb = 0; rb < blocks2; ++rb) {
      const size_t r0 = rb * detail::kConvRowBlock, rows = std::min(detail::kConvRowBlock, cout - r0);
      float* tile = op + (b * cout + r0) * t_out + c0;
      kernel(w2 + rb * bsize2, row2, hp, o2, b2 ? b2 + r0 : nullptr, tile, t_out, rows, cols);
      const float* rt = res + (b * cout + r0) * t_out + c0;
      for (size_t r = 0; r < rows; ++r) {
        float* d = tile + r * t_out;
        for (size_t j = 0; j < cols; ++j) d[j] = rt[r * t_out + j] + d[j];
        if (elu_out) elu_fn(d, d, cols, 1.0f);
      }
    }
  });
  return out;
}

// Columns per unit: the middle block (mid x width) within about 32 KB, the
// units of a call about equal; whole vectors but for the last unit.
size_t pair_width(size_t mid, size_t t_out) {
  const size_t width_max = std::clamp<size_t>((size_t{8192} / std::max<size_t>(mid, 1)) / 16 * 16, 16, 384);
  const size_t n_units = (t_out + width_max - 1) / width_max;
  const size_t width = std::max<size_t>(1, std::min(t_out, ((t_out + n_units - 1) / n_units + 15) / 16 * 16));
  // On one thread, where no part needs units of its own to share out: fewer
  // units up to twice as wide if they are whole 48-column tiles, the widest
  // the kernels take (128-column units of a 128-channel block over 480
  // samples ran a quarter of their columns as two-vector tiles; 240-column
  // ones were 7% faster).
  if (width % 48 == 0 || tied_parts() > 1) return width;
  for (size_t n = std::max<size_t>(1, n_units / 2); n < n_units; ++n)
    if (t_out % n == 0 && t_out / n % 48 == 0 && t_out / n <= 2 * width_max) return t_out / n;
  return width;
}

}  // namespace

Result<Tensor> conv1d_pair(const Tensor& x, const Conv1dWeights& first, const Conv1dWeights& second,
                           const Tensor& residual, bool elu_out) {
  if (!first.packed_ || !second.packed_) return fail("conv1d: weights not prepared");
  return detail::guarded("conv1d", [&]() -> Result<Tensor> {
    TENSOR_TRY(auto xd, x.dims3("conv1d input"));
    const auto [batch, cin, t_in] = xd;
    const Conv1dParams &p1 = first.params_, &p2 = second.params_;
    const Shape &s1 = first.weight_shape_, &s2 = second.weight_shape_;
    if (!pair_fusable(p1, s1, p2, s2, cin, t_in) || (x.stride(2) != 1 && t_in != 1)) {
      TENSOR_TRY(Tensor h, conv1d_elu(x, first));
      return conv1d_add_impl(h, second, s2, second.packed_->get(), second.bias_, residual, elu_out);
    }
    const size_t t_out = t_in - p1.dilation * (s1[2] - 1);
    const float* xp = x.data();
    return pair_pass(batch, cin, t_out, p1, s1, first.packed_->get(), first.bias_.empty() ? nullptr : first.bias_.data(),
                     second.packed_->get(), second.bias_.empty() ? nullptr : second.bias_.data(), s2, residual,
                     elu_out, x.stride(1), pair_width(s1[0], t_out), [&](size_t b, size_t c0, size_t) {
                       return xp + static_cast<int64_t>(b) * x.stride(0) + static_cast<int64_t>(c0);
                     });
  });
}

Result<Tensor> conv1d_pair_stream(const Tensor& context, const Tensor& chunk, bool elu_chunk,
                                  const Conv1dWeights& first, const Conv1dWeights& second, const Tensor& residual,
                                  bool elu_out, Tensor& context_out) {
  if (!first.packed_ || !second.packed_) return fail("conv1d: weights not prepared");
  return detail::guarded("conv1d", [&]() -> Result<Tensor> {
    TENSOR_TRY(auto cd, context.dims3("conv1d context"));
    TENSOR_TRY(auto xd, chunk.dims3("conv1d chunk"));
    const auto [batch, cin, t] = xd;
    const Conv1dParams &p1 = first.params_, &p2 = second.params_;
    const Shape &s1 = first.weight_shape_, &s2 = second.weight_shape_;
    const size_t h = cd[2], span = p1.dilation * (s1[2] - 1) + 1;
    if (cd[0] != batch || cd[1] != cin || h + 1 != span)
      return fail(fmt::format("conv1d: context {} does not fit chunk {} for a kernel span of {}",
                              context.shape().to_string(), chunk.shape().to_string(), span));
    const detail::EluFn elu_fn = detail::kernels().elu;
    TENSOR_TRY(Tensor ctx, context.contiguous());
    TENSOR_TRY(Tensor xc, chunk.stride(2) == 1 || t <= 1 ? Result<Tensor>(chunk) : chunk.copy());
    const float* cp = ctx.data();
    const float* xp = xc.data();
    const int64_t xs_b = xc.stride(0), xs_c = xc.stride(1);
    // Samples z0 .. z0 + n - 1 of [context | chunk] for (b, ic), the chunk's
    // through its ELU when asked (elementwise: the bits of a staged pass).
    auto copy_in = [&](size_t b, size_t ic, size_t z0, size_t n, float* d) {
      const size_t from_ctx = z0 < h ? std::min(h - z0, n) : 0;
      if (from_ctx > 0) std::memcpy(d, cp + (b * cin + ic) * h + z0, from_ctx * sizeof(float));
      if (n == from_ctx) return;
      const float* src = xp + static_cast<int64_t>(b) * xs_b + static_cast<int64_t>(ic) * xs_c +
                         static_cast<int64_t>(z0 + from_ctx - h);
      if (elu_chunk) elu_fn(src, d + from_ctx, n - from_ctx, 1.0f);
      else std::memcpy(d + from_ctx, src, (n - from_ctx) * sizeof(float));
    };
    TENSOR_TRY(Tensor tail, Tensor::empty(Shape{batch, cin, h}));
    float* tp = tail.mutable_data();
    Tensor y;
    const bool fused = pair_fusable(p1, s1, p2, s2, cin, h + t);
    if (!fused || batch * s2[0] == 0)  // no unit to take the tail on its way
      for (size_t b = 0; b < batch; ++b)
        for (size_t ic = 0; ic < cin; ++ic) copy_in(b, ic, t, h, tp + (b * cin + ic) * h);
    if (!fused) {
      // The whole input staged, then the plain pair.
      TENSOR_TRY(Tensor input, Tensor::empty(Shape{batch, cin, h + t}));
      float* ip = input.mutable_data();
      for (size_t b = 0; b < batch; ++b)
        for (size_t ic = 0; ic < cin; ++ic) copy_in(b, ic, 0, h + t, ip + (b * cin + ic) * (h + t));
      TENSOR_TRY(y, conv1d_pair(input, first, second, residual, elu_out));
    } else {
      // Each unit stages its own columns, the ELU taken there: no pass
      // writes the whole input first, and on several threads each reads the
      // input block it staged from its own cache.
      const size_t width = pair_width(s1[0], t);
      const size_t lx = width + span - 1;
      const size_t parts = tied_parts();
      TENSOR_TRY(y, pair_pass(batch, cin, t, p1, s1, first.packed_->get(),
                              first.bias_.empty() ? nullptr : first.bias_.data(), second.packed_->get(),
                              second.bias_.empty() ? nullptr : second.bias_.data(), s2, residual, elu_out,
                              static_cast<int64_t>(lx), width, [&](size_t b, size_t c0, size_t len) {
                                thread_local std::vector<float> block;
                                block.resize(cin * lx);
                                // On several threads the stage before split
                                // the chunk otherwise (by channels, for a
                                // short one): many of these lines are in
                                // another CPU's cache, ~240 ns each. All in
                                // flight at once, not one row at a time as
                                // the copies reach them (a 256-channel block
                                // of 96 samples 10% faster on two threads).
                                if (parts > 1) {
                                  const size_t z0 = std::max(c0, h) - h, z1 = c0 + len - h;
                                  for (size_t ic = 0; ic < cin; ++ic) {
                                    const char* src = reinterpret_cast<const char*>(
                                        xp + static_cast<int64_t>(b) * xs_b + static_cast<int64_t>(ic) * xs_c);
                                    for (size_t at = z0 * sizeof(float); at < z1 * sizeof(float); at += 64)
                                      __builtin_prefetch(src + at, 0, 3);
                                    __builtin_prefetch(src + z1 * sizeof(float) - 1, 0, 3);
                                  }
                                }
                                for (size_t ic = 0; ic < cin; ++ic) copy_in(b, ic, c0, len, block.data() + ic * lx);
                                // The last unit's block ends with the
                                // context the next chunk needs: taken from
                                // there, not in a pass over every channel on
                                // the caller alone before the units start
                                // (5-15 us a codec block).
                                if (c0 + len == t + h)
                                  for (size_t ic = 0; ic < cin; ++ic)
                                    std::memcpy(tp + (b * cin + ic) * h, block.data() + ic * lx + len - h,
                                                h * sizeof(float));
                                return static_cast<const float*>(block.data());
                              }));
    }
    context_out = std::move(tail);
    return y;
  });
}

// A one-off call with a few output frames: packing the weights would cost
// about as much as the convolution, so the lane-order gemm takes the weight
// rows as they are, against the patches (the same sums, the same bits).
static Result<Tensor> conv1d_few_frames(const Tensor& x, const Tensor& weight, const Tensor* bias,
                                        const Conv1dParams& p, size_t t_out) {
  const size_t batch = x.dim(0), t_in = x.dim(2), cout = weight.dim(0), cin_g = weight.dim(1), ksize = weight.dim(2);
  const size_t groups = p.groups, cout_g = cout / groups, row = cin_g * ksize;
  TENSOR_TRY(Tensor out, Tensor::empty(Shape{batch, cout, t_out}));
  if (out.elem_count() == 0) return out;
  TENSOR_TRY(Tensor w, weight.contiguous());
  std::vector<float> bv;
  if (bias) {
    TENSOR_TRY(bv, contiguous_values(*bias));
  }
  thread_local std::vector<float> col;
  col.resize(t_out * row);
  const detail::GemmNtFn gemm = detail::kernels().gemm_nt;
  float* op = out.mutable_data();
  for (size_t b = 0; b < batch; ++b)
    for (size_t g = 0; g < groups; ++g) {
      for (size_t t = 0; t < t_out; ++t)
        for (size_t ic = 0; ic < cin_g; ++ic)
          for (size_t kk = 0; kk < ksize; ++kk) {
            const long pos = static_cast<long>(t * p.stride + kk * p.dilation) - static_cast<long>(p.padding);
            col[t * row + ic * ksize + kk] =
                pos < 0 || pos >= static_cast<long>(t_in) ? 0.0f : at(x, b, g * cin_g + ic, static_cast<size_t>(pos));
          }
      float* dst = op + (b * cout + g * cout_g) * t_out;
      gemm(w.data() + g * cout_g * row, row, col.data(), row, dst, t_out, cout_g, t_out, row);
      if (bias)
        for (size_t o = 0; o < cout_g; ++o)
          for (size_t t = 0; t < t_out; ++t) dst[o * t_out + t] += bv[g * cout_g + o];
    }
  trim_scratch(col);
  return out;
}

Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const Tensor* bias, const Conv1dParams& p) {
  return detail::guarded("conv1d", [&]() -> Result<Tensor> {
    TENSOR_TRY(auto xd, x.dims3("conv1d input"));
    if (x.rank() == 3 && weight.rank() == 3 && p.groups > 0 && p.stride > 0 && p.dilation > 0 && weight.dim(2) > 0 &&
        weight.dim(0) % p.groups == 0 && xd[1] == weight.dim(1) * p.groups && (!bias || bias->shape() == Shape{weight.dim(0)})) {
      const size_t span = p.dilation * (weight.dim(2) - 1) + 1, padded = xd[2] + 2 * p.padding;
      if (padded >= span && (padded - span) / p.stride + 1 <= kFewFrames)
        return conv1d_few_frames(x, weight, bias, p, (padded - span) / p.stride + 1);
    }
    // Otherwise (and for every error) through prepared weights.
    TENSOR_TRY(auto w, Conv1dWeights::prepare(weight, bias, p));
    return conv1d(x, w);
  });
}


}  // namespace tensor
