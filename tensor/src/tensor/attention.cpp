// Attention: the fused single-query step and the masked multi-query form.
// Both give the same bits as matmul + scale + (mask) + softmax + matmul.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "tensor/detail/attention_kernels.hpp"
#include "tensor/detail/gemm.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/single_query_kernels.hpp"
#include "tensor/detail/guard.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {
namespace {

// The sizes of a query (batch, heads, t, dims) over keys and values of
// (batch, heads, len, dims), checked.
struct AttentionSizes {
  size_t batch, heads, t, dims, len;
};

Result<AttentionSizes> attention_sizes(const Tensor& q, const Tensor& k, const Tensor& v) {
  TENSOR_TRY(auto qd, q.dims4("attention query"));
  TENSOR_TRY(auto kd, k.dims4("attention keys"));
  TENSOR_TRY(auto vd, v.dims4("attention values"));
  const auto [batch, heads, t, dims] = qd;
  if (kd[0] != batch || kd[1] != heads || kd[3] != dims || !(vd == kd))
    return fail(fmt::format("attention: query {} does not fit keys {} and values {}", q.shape().to_string(),
                            k.shape().to_string(), v.shape().to_string()));
  return AttentionSizes{batch, heads, t, dims, kd[2]};
}

}  // namespace

static Result<Tensor> attention_single_query_impl(const Tensor& q, const Tensor& k, const Tensor& v, float scale) {
  TENSOR_TRY(auto qd, q.dims4("attention query"));
  TENSOR_TRY(auto kd, k.dims4("attention keys"));
  TENSOR_TRY(auto vd, v.dims4("attention values"));
  const auto [batch, one, heads, dims] = qd;
  const auto [kb, len, kv_heads, kdims] = kd;
  if (one != 1 || kb != batch || kdims != dims || !(vd == kd) || kv_heads == 0 || heads % kv_heads != 0)
    return fail(fmt::format("attention: query {} does not fit keys {} and values {}", q.shape().to_string(),
                            k.shape().to_string(), v.shape().to_string()));
  if ((k.stride(3) != 1 || v.stride(3) != 1) && dims > 1)
    return fail("attention: keys and values need unit stride on the head axis");
  TENSOR_TRY(Tensor qc, q.contiguous());
  TENSOR_TRY(Tensor out, Tensor::empty(Shape{batch, 1, heads * dims}));
  if (out.elem_count() == 0) return out;
  detail::SingleQueryArgs args{};
  args.k_pos = static_cast<size_t>(k.stride(1));
  args.k_head = static_cast<size_t>(k.stride(2));
  args.v_pos = static_cast<size_t>(v.stride(1));
  args.v_head = static_cast<size_t>(v.stride(2));
  args.group = heads / kv_heads;
  args.dims = dims;
  args.len = len;
  args.scale = scale;
  // A task per block of up to 16 heads of a batch row: each reads its heads'
  // part of every position in order. Smaller blocks only for free workers:
  // a 16-head cache in halves run one after the other costs a thread a
  // quarter more (each position's row read in two passes), and a session's
  // generating threads, which lease the worker, mostly run alone.
  const bool big = len * dims * batch * heads >= 8192;
  const size_t threads = big ? 1 + free_workers() : 1;
  size_t blocks = (heads + detail::kSingleQueryHeads - 1) / detail::kSingleQueryHeads;
  if (batch * blocks < threads) blocks = std::min(heads, (threads + batch - 1) / batch);
  const size_t block = (heads + blocks - 1) / blocks;
  blocks = (heads + block - 1) / block;
  const detail::SingleQueryFn attend = detail::single_query_kernels().attend;
  const float* qp = qc.data();
  float* op = out.mutable_data();
  auto task = [&](size_t t) {
    const size_t b = t / blocks, h0 = t % blocks * block;
    thread_local std::vector<float> scratch;
    scratch.resize(detail::single_query_scratch_floats(dims, len));
    detail::SingleQueryArgs a = args;
    a.q = qp + b * heads * dims;
    a.k = k.data() + static_cast<int64_t>(b) * k.stride(0);
    a.v = v.data() + static_cast<int64_t>(b) * v.stride(0);
    attend(a, h0, std::min(heads, h0 + block), op + b * heads * dims, scratch.data());
  };
  const size_t tasks = batch * blocks;
  if (tasks > 1 && threads > 1) parallel_for(tasks, task);
  else
    for (size_t i = 0; i < tasks; ++i) task(i);
  return out;
}

Result<Tensor> attention_single_query(const Tensor& q, const Tensor& k, const Tensor& v, float scale) {
  return detail::guarded("attention", [&] { return attention_single_query_impl(q, k, v, scale); });
}


// Offset of head bh = b * heads + h of x (batch, heads, len, dims).
static int64_t head_offset(const Tensor& x, size_t bh) {
  const size_t heads = x.dim(1);
  return static_cast<int64_t>(bh / heads) * x.stride(0) + static_cast<int64_t>(bh % heads) * x.stride(1);
}

Result<WindowedAttentionHeads> WindowedAttentionHeads::make(const Tensor& q, const Tensor& k, const Tensor& v,
                                                             float scale, const Tensor* mask, bool columns,
                                                             bool in_place) {
  TENSOR_TRY(const auto sizes, attention_sizes(q, k, v));
  const auto [batch, heads, t, dims, len] = sizes;
  WindowedAttentionHeads a;
  if (mask) {
    const Shape& ms = mask->shape();
    bool fits = ms.rank() >= 2 && ms[ms.rank() - 2] == t && ms[ms.rank() - 1] == len;
    for (size_t i = 0; fits && i + 2 < ms.rank(); ++i) fits = ms[i] == 1;
    if (!fits)
      return fail(fmt::format("attention: mask {} is not one row of {} keys per query for query {}", ms.to_string(),
                              len, q.shape().to_string()));
    TENSOR_TRY(a.mask_, mask->contiguous());
  }
  // Keys and values are read in place when each head's rows are packed (a
  // window into a longer cache buffer), else from contiguous copies, which
  // a caller that writes them later cannot have.
  auto rows_packed = [&](const Tensor& x) {
    return (x.stride(3) == 1 || dims == 1) && (x.stride(2) == static_cast<int64_t>(dims) || len == 1);
  };
  if (in_place && !(q.is_contiguous() && rows_packed(k) && rows_packed(v)))
    return fail(fmt::format("attention: query {} must be contiguous and keys {} and values {} packed by rows",
                            q.shape().to_string(), k.shape().to_string(), v.shape().to_string()));
  TENSOR_TRY(a.q_, q.contiguous());
  if (rows_packed(k)) a.k_ = k;
  else {
    TENSOR_TRY(a.k_, k.contiguous());
  }
  if (rows_packed(v)) a.v_ = v;
  else {
    TENSOR_TRY(a.v_, v.contiguous());
  }
  TENSOR_TRY(a.out_, Tensor::empty(columns ? Shape{batch, heads * dims, t} : Shape{batch, heads, t, dims}));
  a.has_mask_ = mask != nullptr;
  a.columns_ = columns;
  a.batch_ = batch;
  a.heads_ = heads;
  a.t_ = t;
  a.dims_ = dims;
  a.len_ = len;
  a.scale_ = scale;
  return a;
}

Result<WindowedAttentionHeads> WindowedAttentionHeads::prepare(const Tensor& q, const Tensor& k, const Tensor& v,
                                                                float scale, const Tensor* mask) {
  return detail::guarded("attention", [&] { return make(q, k, v, scale, mask, true, true); });
}

// A task takes a block of one head's queries, so that the keys and values it
// reads from the next cache level serve every query of the block: the scores
// and the weighted sums read each key and value row once for several
// queries. Every score and every output column is its own lane-order sum, so
// the grouping changes no bit.
static constexpr size_t kQueryBlock = 16;

size_t WindowedAttentionHeads::tasks() const noexcept {
  return out_.elem_count() == 0 ? 0 : batch_ * heads_ * ((t_ + kQueryBlock - 1) / kQueryBlock);
}

void WindowedAttentionHeads::run_task(size_t u) const {
  const size_t t = t_, len = len_, dims = dims_;
  const size_t q_blocks = (t + kQueryBlock - 1) / kQueryBlock;
  const float* qp = q_.data();
  const float* kp = k_.data();
  const float* vp = v_.data();
  const float* mp = has_mask_ ? mask_.data() : nullptr;
  float* op = out_.mutable_data();
  const detail::AttentionKernels& ak = detail::attention_kernels();
  const size_t bh = u / q_blocks, r0 = u % q_blocks * kQueryBlock, r1 = std::min(t, r0 + kQueryBlock);
  // The keys each query sees: all, or those from its mask's first finite
  // entry to its last.
  size_t lo[kQueryBlock], hi[kQueryBlock];
  for (size_t r = r0; r < r1; ++r) {
    size_t a = 0, b = len;
    if (mp) {
      const float* m = mp + r * len;
      while (a < len && std::isinf(m[a]) && m[a] < 0) ++a;
      while (b > a && std::isinf(m[b - 1]) && m[b - 1] < 0) --b;
    }
    lo[r - r0] = a;
    hi[r - r0] = b;
  }
  thread_local std::vector<float> scores;
  scores.resize((r1 - r0) * len);
  const float* kh = kp + head_offset(k_, bh);
  const float* vh = vp + head_offset(v_, bh);
  // Every query of the block scores the keys any of them sees (a sliding
  // window's block: 6% more than its own); the scores outside a query's
  // own keys are never read.
  size_t first = len, last = 0;
  for (size_t r = r0; r < r1; ++r)
    if (lo[r - r0] < hi[r - r0]) {
      first = std::min(first, lo[r - r0]);
      last = std::max(last, hi[r - r0]);
    }
  if (first < last)
    ak.scores_block(qp + (bh * t + r0) * dims, dims, r1 - r0, kh + static_cast<int64_t>(first * dims), dims, dims,
                    last - first, scores.data() + first, len, vh + static_cast<int64_t>(first * dims));
  ak.softmax_block(scores.data(), len, mp ? mp + r0 * len : nullptr, len, lo, hi, r1 - r0, scale_);
  if (!columns_) {
    ak.weighted_block(scores.data(), len, lo, hi, r1 - r0, vh, dims, dims, op + (bh * t + r0) * dims, dims);
    return;
  }
  // The block's rows go out as the head's channels: a task writes lines of
  // its own head only, so the threads never share an output line (a serial
  // pass after the call did this for every head).
  thread_local std::vector<float> rows;
  rows.resize((r1 - r0) * dims);
  ak.weighted_block(scores.data(), len, lo, hi, r1 - r0, vh, dims, dims, rows.data(), dims);
  float* oh = op + bh * dims * t;
  for (size_t d = 0; d < dims; ++d)
    for (size_t r = r0; r < r1; ++r) oh[d * t + r] = rows[(r - r0) * dims + d];
}

void WindowedAttentionHeads::run_heads(size_t h0, size_t h1) const {
  if (out_.elem_count() == 0) return;
  const size_t q_blocks = (t_ + kQueryBlock - 1) / kQueryBlock;
  for (size_t b = 0; b < batch_; ++b)
    for (size_t h = h0; h < std::min(h1, heads_); ++h)
      for (size_t i = 0; i < q_blocks; ++i) run_task((b * heads_ + h) * q_blocks + i);
}

// columns: the output as channels (batch, heads * dims, t) instead of
// (batch, heads, t, dims).
Result<Tensor> WindowedAttentionHeads::run_all(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                               const Tensor* mask, bool columns) {
  TENSOR_TRY(const WindowedAttentionHeads a, make(q, k, v, scale, mask, columns, false));
  const size_t tasks = a.tasks();
  if (tasks > 1 && a.len_ * a.dims_ * a.batch_ * a.heads_ * a.t_ >= 8192)
    parallel_for(tasks, [&](size_t u) { a.run_task(u); });
  else
    for (size_t i = 0; i < tasks; ++i) a.run_task(i);
  return a.out_;
}

Result<Tensor> attention_windowed(const Tensor& q, const Tensor& k, const Tensor& v, float scale, const Tensor* mask) {
  return detail::guarded("attention", [&] { return WindowedAttentionHeads::run_all(q, k, v, scale, mask, false); });
}

Result<Tensor> attention_windowed_columns(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                          const Tensor* mask) {
  return detail::guarded("attention", [&] { return WindowedAttentionHeads::run_all(q, k, v, scale, mask, true); });
}

Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, const Tensor* mask) {
  TENSOR_TRY(const auto sizes, attention_sizes(q, k, v));
  const auto [batch, heads, t, dims, len] = sizes;
  TENSOR_TRY(Tensor kt, k.t());
  TENSOR_TRY(Tensor scores, q.matmul(kt));
  TENSOR_TRY(Tensor probs, softmax_scaled_masked(scores, scale, mask));
  (void)t;
  (void)len;
  return probs.matmul(v);
}

}  // namespace tensor
