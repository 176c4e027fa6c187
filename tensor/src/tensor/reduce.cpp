// Reductions along an axis, softmax and layer norm (lane-order sums).
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "tensor/detail/kernels.hpp"
#include "tensor/detail/guard.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {
namespace {

// Rows of `x` along `axis`: count, length, and the offset/stride of each row.
struct Rows {
  size_t count = 0;
  size_t len = 0;
  int64_t step = 0;  // stride along the axis
  std::array<size_t, kMaxRank> outer_dims{};
  std::array<int64_t, kMaxRank> outer_strides{};
  size_t outer_rank = 0;

  int64_t offset(size_t r) const {
    int64_t off = 0;
    for (size_t d = outer_rank; d-- > 0;) {
      off += static_cast<int64_t>(r % outer_dims[d]) * outer_strides[d];
      r /= outer_dims[d];
    }
    return off;
  }
};

Rows rows_of(const Tensor& x, size_t axis) {
  Rows r;
  r.len = x.shape()[axis];
  r.step = x.strides()[axis];
  r.count = 1;
  for (size_t i = 0; i < x.rank(); ++i) {
    if (i == axis) continue;
    r.outer_dims[r.outer_rank] = x.shape()[i];
    r.outer_strides[r.outer_rank] = x.strides()[i];
    ++r.outer_rank;
    r.count *= x.shape()[i];
  }
  return r;
}

// Calls f(row_index, pointer to len contiguous values) for every row, gathering
// strided rows into a buffer first. Rows are spread over the pool when large.
template <class F>
void for_rows(const Tensor& x, size_t axis, F f) {
  const Rows r = rows_of(x, axis);
  if (r.count == 0) return;
  const float* base = x.data();
  const bool direct = r.step == 1 || r.len <= 1;
  auto body = [&](size_t begin, size_t end) {
    std::vector<float> buf(direct ? 0 : r.len);
    for (size_t i = begin; i < end; ++i) {
      const float* p = r.len == 0 ? nullptr : base + r.offset(i);
      if (!direct) {
        for (size_t k = 0; k < r.len; ++k) buf[k] = p[static_cast<int64_t>(k) * r.step];
        p = buf.data();
      }
      f(i, p);
    }
  };
  const size_t work = r.count * std::max<size_t>(r.len, 1);
  if (work >= (1u << 16) && r.count > 1) {
    const size_t grain = std::max<size_t>(1, (1u << 14) / std::max<size_t>(r.len, 1));
    parallel_for_range(r.count, grain, body);
  } else {
    body(0, r.count);
  }
}

}  // namespace

Result<Tensor> Tensor::sum_keepdim(int axis) const {
  return detail::guarded("sum", [&]() -> Result<Tensor> {
  TENSOR_TRY(size_t a, resolve_axis(axis, rank()));
  TENSOR_TRY(Tensor out, Tensor::empty(shape().with(a, 1)));
  float* o = out.mutable_data();
  const size_t len = shape()[a];
  const auto sum = detail::kernels().sum;
  for_rows(*this, a, [&](size_t i, const float* p) { o[i] = len == 0 ? 0.0f : sum(p, len); });
  return out;
  });
}

Result<Tensor> Tensor::sum(int axis) const {
  TENSOR_TRY(Tensor s, sum_keepdim(axis));
  return s.squeeze(axis < 0 ? axis : axis);
}

Result<Tensor> Tensor::max_keepdim(int axis) const {
  return detail::guarded("max", [&]() -> Result<Tensor> {
  TENSOR_TRY(size_t a, resolve_axis(axis, rank()));
  if (shape()[a] == 0) return fail(fmt::format("max: axis {} of shape {} is empty", a, shape().to_string()));
  TENSOR_TRY(Tensor out, Tensor::empty(shape().with(a, 1)));
  float* o = out.mutable_data();
  const size_t len = shape()[a];
  for_rows(*this, a, [&](size_t i, const float* p) {
    float m = p[0];
    for (size_t k = 1; k < len; ++k) {
      if (std::isnan(p[k]) || p[k] > m) m = p[k];
      if (std::isnan(m)) break;
    }
    o[i] = m;
  });
  return out;
  });
}

using detail::softmax_row;

// Softmax of every last-axis row of a contiguous tensor, in place; the rows
// split over the pool once there are enough of them.
static void softmax_rows(Tensor& out) {
  if (out.elem_count() == 0) return;
  const size_t n = out.dim(-1);
  const size_t rows = out.elem_count() / n;
  float* o = out.mutable_data();
  auto body = [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) softmax_row(o + r * n, n);
  };
  if (out.elem_count() >= (1u << 15)) parallel_for_range(rows, std::max<size_t>(1, (1u << 13) / n), body);
  else body(0, rows);
}

static Result<Tensor> softmax_last_dim_impl(const Tensor& x) {
  if (x.rank() == 0) return fail("softmax: needs at least one axis");
  TENSOR_TRY(Tensor out, x.copy());
  softmax_rows(out);
  return out;
}

Result<Tensor> softmax_last_dim(const Tensor& x) {
  return detail::guarded("softmax", [&] { return softmax_last_dim_impl(x); });
}


Result<Tensor> softmax_scaled_masked(const Tensor& scores, float scale, const Tensor* mask) {
  if (scores.rank() == 0) return fail("softmax: needs at least one axis");
  TENSOR_TRY(Tensor out, scores.mul_scalar(scale));
  if (mask) {
    TENSOR_TRY(Tensor masked, out.broadcast_add(*mask));
    if (!(masked.shape() == scores.shape()))
      return fail(fmt::format("softmax: mask of shape {} does not broadcast to scores of shape {}",
                              mask->shape().to_string(), scores.shape().to_string()));
    out = std::move(masked);
  }
  softmax_rows(out);
  return out;
}

static Result<Tensor> layer_norm_impl(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
  if (x.rank() == 0) return fail("layer_norm: needs at least one axis");
  const size_t n = x.dim(-1);
  if (!(weight.shape() == Shape{n}) || !(bias.shape() == Shape{n}))
    return fail(fmt::format("layer_norm: weight {} and bias {} must have the {} channels of input {}",
                            weight.shape().to_string(), bias.shape().to_string(), n, x.shape().to_string()));
  TENSOR_TRY(Tensor out, x.copy());
  if (out.elem_count() == 0) return out;
  TENSOR_TRY(Tensor w, weight.contiguous());
  TENSOR_TRY(Tensor b, bias.contiguous());
  const float* wp = w.data();
  const float* bp = b.data();
  const size_t rows = out.elem_count() / n;
  float* o = out.mutable_data();
  const float inv_n = 1.0f / static_cast<float>(n);
  const auto sum = detail::kernels().sum;
  auto body = [&](size_t begin, size_t end) {
    std::vector<float> sq(n);
    for (size_t r = begin; r < end; ++r) {
      float* row = o + r * n;
      const float mean = sum(row, n) * inv_n;
      for (size_t k = 0; k < n; ++k) {
        row[k] = row[k] - mean;
        sq[k] = row[k] * row[k];
      }
      const float var = sum(sq.data(), n) * inv_n;
      const float inv_std = 1.0f / std::sqrt(var + eps);
      for (size_t k = 0; k < n; ++k) row[k] = row[k] * inv_std * wp[k] + bp[k];
    }
  };
  if (out.elem_count() >= (1u << 15)) parallel_for_range(rows, std::max<size_t>(1, (1u << 13) / n), body);
  else body(0, rows);
  return out;
}

Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
  return detail::guarded("layer_norm", [&] { return layer_norm_impl(x, weight, bias, eps); });
}

// Sixteen time steps at a time, each sum kept as layer_norm's sixteen lane
// sums (channel c in lane c % 16, in order) and combined in reduce_lanes's
// tree, so the steps are its steps; every loop runs over the sixteen time
// steps innermost, which compiles to vector code.
namespace {

constexpr size_t kNormSteps = 16;

// Lane sums s[l][j] combined pairwise, 16 lanes to 8, 4, 2 and 1: every
// norm of a block of steps adds its lanes in this one order.
void combine_lanes(const float (&s)[detail::kLanes][kNormSteps], float (&out)[kNormSteps]) {
  constexpr size_t W = kNormSteps;
  float t[detail::kLanes][W];
  for (size_t m = 0; m < 8; ++m)
    for (size_t j = 0; j < W; ++j) t[m][j] = s[m][j] + s[m + 8][j];
  for (size_t m = 0; m < 4; ++m)
    for (size_t j = 0; j < W; ++j) t[m][j] = t[m][j] + t[m + 4][j];
  for (size_t m = 0; m < 2; ++m)
    for (size_t j = 0; j < W; ++j) t[m][j] = t[m][j] + t[m + 2][j];
  for (size_t j = 0; j < W; ++j) out[j] = t[0][j] + t[1][j];
}

// Lane sums of f(channel c) over channels [0, n), combined: out[j] for the
// kNormSteps steps.
template <class F>
void column_lane_sums(size_t n, F&& f, float (&out)[kNormSteps]) {
  constexpr size_t L = detail::kLanes, W = kNormSteps;
  float s[L][W] = {};
  for (size_t c0 = 0; c0 < n; c0 += L)
    for (size_t l = 0; l < L && c0 + l < n; ++l) {
      const float* v = f(c0 + l);
      for (size_t j = 0; j < W; ++j) s[l][j] = s[l][j] + v[j];
    }
  combine_lanes(s, out);
}

// The means and 1 / standard deviations of one block of kNormSteps steps,
// channel rows kNormSteps floats apart, n a multiple of the lanes:
// column_lane_sums's order, with the lane loop free of its tail test and
// the deviations squared as they are summed rather than kept, so a codec
// frame's norm reads its input and nothing else (in cache on one thread
// 2.7 -> 1.45 us; through the scratch blocks the sums stored every add).
void block_moments(const float* in, size_t n, float eps, float (&mean)[kNormSteps], float (&inv_std)[kNormSteps]) {
  constexpr size_t L = detail::kLanes, W = kNormSteps;
  const float inv_n = 1.0f / static_cast<float>(n);
  float s[L][W] = {};
  for (size_t c0 = 0; c0 < n; c0 += L)
    for (size_t l = 0; l < L; ++l) {
      const float* v = in + (c0 + l) * W;
      for (size_t j = 0; j < W; ++j) s[l][j] = s[l][j] + v[j];
    }
  combine_lanes(s, mean);
  for (size_t j = 0; j < W; ++j) mean[j] = mean[j] * inv_n;
  float sq[L][W] = {};
  for (size_t c0 = 0; c0 < n; c0 += L)
    for (size_t l = 0; l < L; ++l) {
      const float* v = in + (c0 + l) * W;
      for (size_t j = 0; j < W; ++j) {
        const float d = v[j] - mean[j];
        sq[l][j] = sq[l][j] + d * d;
      }
    }
  float var[W];
  combine_lanes(sq, var);
  for (size_t j = 0; j < W; ++j) inv_std[j] = 1.0f / std::sqrt(var[j] * inv_n + eps);
}

// Channels [c0, c1) of that block normed into out (the same layout).
void block_write(const float* in, size_t c0, size_t c1, const float (&mean)[kNormSteps],
                 const float (&inv_std)[kNormSteps], const float* wp, const float* bp, float* out) {
  constexpr size_t W = kNormSteps;
  for (size_t c = c0; c < c1; ++c)
    for (size_t j = 0; j < W; ++j) out[c * W + j] = (in[c * W + j] - mean[j]) * inv_std[j] * wp[c] + bp[c];
}

// One block of kNormSteps steps (a codec frame) on two threads: each works
// out the block's means and variances itself, over every channel in the
// one-thread pass's order (its bits), and writes half of the output
// channels, whole lines, so neither writes a line the other does. The sums
// take a few microseconds: split between the threads, their halves had to
// meet twice, and the waits made a codec frame's norm slower than on one
// thread (13-15 us, now 7-11).
void layer_norm_block_split(const float* in, size_t n, const float* wp, const float* bp, float eps, float* ob) {
  parallel_for(2, [&](size_t half) {
    float mean[kNormSteps], inv_std[kNormSteps];
    block_moments(in, n, eps, mean, inv_std);
    block_write(in, half * n / 2, (half + 1) * n / 2, mean, inv_std, wp, bp, ob);
  });
}

}  // namespace

static Result<Tensor> layer_norm_columns_impl(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
  TENSOR_TRY(auto xd, x.dims3("layer_norm input"));
  const auto [batch, n, t] = xd;
  if (!(weight.shape() == Shape{n}) || !(bias.shape() == Shape{n}))
    return fail(fmt::format("layer_norm: weight {} and bias {} must have the {} channels of input {}",
                            weight.shape().to_string(), bias.shape().to_string(), n, x.shape().to_string()));
  TENSOR_TRY(Tensor out, Tensor::empty(x.shape()));
  if (out.elem_count() == 0) return out;
  TENSOR_TRY(Tensor xc, x.contiguous());
  TENSOR_TRY(Tensor w, weight.contiguous());
  TENSOR_TRY(Tensor b, bias.contiguous());
  const float* wp = w.data();
  const float* bp = b.data();
  constexpr size_t W = kNormSteps;
  if (batch == 1 && t == W && n % detail::kLanes == 0 && n >= 256 && free_workers() > 0) {
    // A codec frame between two products that both threads run: its input
    // lines were written by both, and its output is read by both.
    layer_norm_block_split(xc.data(), n, wp, bp, eps, out.mutable_data());
    return out;
  }
  if (t == W && n % detail::kLanes == 0) {
    // A codec frame on one thread: one block, each channel's steps a line,
    // normed from the input alone (longer calls keep the blocks below; with
    // their stride unknown the compiler no longer keeps a row one vector).
    for (size_t bb = 0; bb < batch; ++bb) {
      const float* in = xc.data() + bb * n * W;
      float mean[W], inv_std[W];
      block_moments(in, n, eps, mean, inv_std);
      block_write(in, 0, n, mean, inv_std, wp, bp, out.mutable_data() + bb * n * W);
    }
    return out;
  }
  const float inv_n = 1.0f / static_cast<float>(n);
  // A block of W steps, row stride W: a last short block's values (zero
  // padded), then the deviations.
  thread_local std::vector<float> block, sq;
  block.assign(n * W, 0.0f);
  sq.resize(n * W);
  for (size_t bb = 0; bb < batch; ++bb) {
    const float* xb = xc.data() + bb * n * t;
    float* ob = out.mutable_data() + bb * n * t;
    for (size_t t0 = 0; t0 < t; t0 += W) {
      const size_t cols = std::min(W, t - t0);
      const float* in = xb + t0;
      size_t ld = t;
      if (cols < W) {
        for (size_t c = 0; c < n; ++c)
          for (size_t j = 0; j < cols; ++j) block[c * W + j] = xb[c * t + t0 + j];
        in = block.data();
        ld = W;
      }
      float* d = block.data();
      float mean[W], var[W], inv_std[W];
      column_lane_sums(n, [&](size_t c) { return in + c * ld; }, mean);
      for (size_t j = 0; j < W; ++j) mean[j] = mean[j] * inv_n;
      for (size_t c = 0; c < n; ++c)
        for (size_t j = 0; j < W; ++j) {
          const float v = in[c * ld + j] - mean[j];
          d[c * W + j] = v;
          sq[c * W + j] = v * v;
        }
      column_lane_sums(n, [&](size_t c) { return sq.data() + c * W; }, var);
      for (size_t j = 0; j < W; ++j) inv_std[j] = 1.0f / std::sqrt(var[j] * inv_n + eps);
      if (cols == W) {
        for (size_t c = 0; c < n; ++c)
          for (size_t j = 0; j < W; ++j) ob[c * t + t0 + j] = d[c * W + j] * inv_std[j] * wp[c] + bp[c];
      } else {
        for (size_t c = 0; c < n; ++c)
          for (size_t j = 0; j < cols; ++j) ob[c * t + t0 + j] = d[c * W + j] * inv_std[j] * wp[c] + bp[c];
      }
    }
  }
  constexpr size_t kKeepFloats = size_t{1} << 18;  // a larger call's blocks are not kept
  if (block.capacity() > kKeepFloats) {
    std::vector<float>().swap(block);
    std::vector<float>().swap(sq);
  }
  return out;
}

Result<Tensor> layer_norm_columns(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
  return detail::guarded("layer_norm", [&] { return layer_norm_columns_impl(x, weight, bias, eps); });
}


}  // namespace tensor
