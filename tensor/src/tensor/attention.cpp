// Attention: the fused single-query step and the masked multi-query form.
// Both give the same bits as matmul + scale + (mask) + softmax + matmul.
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "tensor/detail/attention_kernels.hpp"
#include "tensor/detail/gemm.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/guard.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {
namespace {

// out[d] = lane-order sum over l of p[l] * v[l][d] (the dot products of the
// row p with the columns of v), v rows at stride ldv. acc holds 16 * dims floats.
void weighted_sum(const float* p, size_t len, const float* v, int64_t ldv, size_t dims, float* acc, float* out) {
  std::fill_n(acc, detail::kLanes * dims, 0.0f);
  for (size_t l = 0; l < len; ++l) {
    float* a = acc + (l % detail::kLanes) * dims;
    const float* vr = v + static_cast<int64_t>(l) * ldv;
    const float w = p[l];
    for (size_t d = 0; d < dims; ++d) a[d] = std::fma(w, vr[d], a[d]);
  }
  // The fixed lane tree, vectorised across d.
  float* t = acc;  // reuse in place: lane l <- lane l + lane l+8, ...
  for (size_t l = 0; l < 8; ++l)
    for (size_t d = 0; d < dims; ++d) t[l * dims + d] = t[l * dims + d] + t[(l + 8) * dims + d];
  for (size_t l = 0; l < 4; ++l)
    for (size_t d = 0; d < dims; ++d) t[l * dims + d] = t[l * dims + d] + t[(l + 4) * dims + d];
  for (size_t l = 0; l < 2; ++l)
    for (size_t d = 0; d < dims; ++d) t[l * dims + d] = t[l * dims + d] + t[(l + 2) * dims + d];
  for (size_t d = 0; d < dims; ++d) out[d] = t[d] + t[dims + d];
}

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
  const size_t group = heads / kv_heads;
  const float* qp = qc.data();
  const float* kp = k.data();
  const float* vp = v.data();
  float* op = out.mutable_data();
  const auto gemm = detail::kernels().gemm_nt;
  auto task = [&](size_t bh) {
    const size_t b = bh / heads, h = bh % heads;
    const size_t kvh = h / group;
    thread_local std::vector<float> scores, acc;
    scores.resize(len);
    acc.resize(detail::kLanes * dims);
    const float* qr = qp + (b * heads + h) * dims;
    float* orow = op + b * heads * dims + h * dims;
    if (len == 0) {
      // An empty softmax: the product with no values is zero.
      std::fill_n(orow, dims, 0.0f);
      return;
    }
    const float* kbase = kp + static_cast<int64_t>(b) * k.stride(0) + static_cast<int64_t>(kvh) * k.stride(2);
    const float* vbase = vp + static_cast<int64_t>(b) * v.stride(0) + static_cast<int64_t>(kvh) * v.stride(2);
    // One row of q against the len rows of k (several keys per pass), then the scale.
    gemm(qr, dims, kbase, static_cast<size_t>(k.stride(1)), scores.data(), len, 1, len, dims);
    for (size_t l = 0; l < len; ++l) scores[l] = scores[l] * scale;
    detail::softmax_row(scores.data(), len);
    weighted_sum(scores.data(), len, vbase, v.stride(1), dims, acc.data(), orow);
  };
  const size_t tasks = batch * heads;
  if (tasks > 1 && len * dims * tasks >= 8192) parallel_for(tasks, task);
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

static Result<Tensor> attention_windowed_impl(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                              const Tensor* mask) {
  TENSOR_TRY(const auto sizes, attention_sizes(q, k, v));
  const auto [batch, heads, t, dims, len] = sizes;
  Tensor mc;
  if (mask) {
    const Shape& ms = mask->shape();
    bool fits = ms.rank() >= 2 && ms[ms.rank() - 2] == t && ms[ms.rank() - 1] == len;
    for (size_t i = 0; fits && i + 2 < ms.rank(); ++i) fits = ms[i] == 1;
    if (!fits)
      return fail(fmt::format("attention: mask {} is not one row of {} keys per query for query {}", ms.to_string(),
                              len, q.shape().to_string()));
    TENSOR_TRY(mc, mask->contiguous());
  }
  TENSOR_TRY(Tensor qc, q.contiguous());
  // Keys and values are read in place when each head's rows are packed (a
  // window into a longer cache buffer), else from contiguous copies.
  auto rows_packed = [&](const Tensor& x) -> Result<Tensor> {
    if ((x.stride(3) == 1 || dims == 1) && (x.stride(2) == static_cast<int64_t>(dims) || len == 1)) return x;
    return x.contiguous();
  };
  TENSOR_TRY(Tensor kc, rows_packed(k));
  TENSOR_TRY(Tensor vc, rows_packed(v));
  TENSOR_TRY(Tensor out, Tensor::empty(Shape{batch, heads, t, dims}));
  if (out.elem_count() == 0) return out;
  const float* qp = qc.data();
  const float* kp = kc.data();
  const float* vp = vc.data();
  const float* mp = mask ? mc.data() : nullptr;
  float* op = out.mutable_data();
  const detail::AttentionKernels& ak = detail::attention_kernels();
  auto task = [&](size_t i) {
    const size_t bh = i / t, r = i % t;
    float* orow = op + i * dims;
    // The keys this query sees: all, or those from its mask's first finite
    // entry to its last.
    size_t lo = 0, hi = len;
    if (mp) {
      const float* m = mp + r * len;
      while (lo < len && std::isinf(m[lo]) && m[lo] < 0) ++lo;
      while (hi > lo && std::isinf(m[hi - 1]) && m[hi - 1] < 0) --hi;
    }
    if (lo == hi) {
      std::fill_n(orow, dims, 0.0f);
      return;
    }
    const size_t n = hi - lo;
    thread_local std::vector<float> scores;
    scores.resize(n);
    const float* kbase = kp + head_offset(kc, bh) + static_cast<int64_t>(lo * dims);
    const float* vbase = vp + head_offset(vc, bh) + static_cast<int64_t>(lo * dims);
    // The lane-order dot products and weighted sum of gemm_nt and
    // weighted_sum, vectorised across keys and across dims.
    ak.scores(qp + i * dims, kbase, dims, dims, n, scores.data());
    for (size_t l = 0; l < n; ++l) scores[l] = scores[l] * scale;
    if (mp)
      for (size_t l = 0; l < n; ++l) scores[l] = scores[l] + mp[r * len + lo + l];
    detail::softmax_row(scores.data(), n);
    ak.weighted_sum(scores.data(), n, vbase, dims, dims, orow);
  };
  const size_t tasks = batch * heads * t;
  if (tasks > 1 && len * dims * tasks >= 8192) parallel_for(tasks, task);
  else
    for (size_t i = 0; i < tasks; ++i) task(i);
  return out;
}

Result<Tensor> attention_windowed(const Tensor& q, const Tensor& k, const Tensor& v, float scale, const Tensor* mask) {
  return detail::guarded("attention", [&] { return attention_windowed_impl(q, k, v, scale, mask); });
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
