// AVX-512 variant of the windowed attention's kernels (see
// detail/attention_kernels.hpp).
#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX512)

#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "tensor/detail/attention_kernels.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/avx512_lanes.hpp"

namespace tensor::detail {
namespace {

inline __mmask16 first(size_t n) { return static_cast<__mmask16>((1u << n) - 1u); }

// Lane partials of q . k over dims: lane l holds the terms d = l, l + 16, ...
inline __m512 lane_partials(const float* q, const float* k, size_t dims) {
  __m512 acc = _mm512_setzero_ps();
  size_t d = 0;
  for (; d + 16 <= dims; d += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(q + d), _mm512_loadu_ps(k + d), acc);
  if (d < dims) {
    const __mmask16 m = first(dims - d);
    acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, q + d), _mm512_maskz_loadu_ps(m, k + d), acc);
  }
  return acc;
}


}  // namespace

void attn_scores_avx512(const float* q, const float* k, size_t ldk, size_t dims, size_t n, float* out) noexcept {
  __m512 s[16];
  if (dims == 64) {
    // The codec's head width: the query stays in four registers.
    const __m512 q0 = _mm512_loadu_ps(q), q1 = _mm512_loadu_ps(q + 16), q2 = _mm512_loadu_ps(q + 32),
                 q3 = _mm512_loadu_ps(q + 48);
    auto key = [&](size_t j) __attribute__((always_inline)) {
      const float* kj = k + j * ldk;
      __m512 acc = _mm512_fmadd_ps(q0, _mm512_loadu_ps(kj), _mm512_setzero_ps());  // +0, not a product's -0
      acc = _mm512_fmadd_ps(q1, _mm512_loadu_ps(kj + 16), acc);
      acc = _mm512_fmadd_ps(q2, _mm512_loadu_ps(kj + 32), acc);
      return _mm512_fmadd_ps(q3, _mm512_loadu_ps(kj + 48), acc);
    };
    // Whole blocks of 16 keys without a test per key (they kept the
    // multiply-adds waiting), then the last few.
    size_t j0 = 0;
    for (; j0 + 16 <= n; j0 += 16) {
#pragma GCC unroll 16
      for (size_t j = 0; j < 16; ++j) s[j] = key(j0 + j);
      _mm512_storeu_ps(out + j0, reduce16(s));
    }
    if (j0 < n) {
      const size_t m = n - j0;
      for (size_t j = 0; j < 16; ++j) s[j] = j < m ? key(j0 + j) : _mm512_setzero_ps();
      _mm512_mask_storeu_ps(out + j0, first(m), reduce16(s));
    }
    return;
  }
  for (size_t j0 = 0; j0 < n; j0 += 16) {
    const size_t m = n - j0 < 16 ? n - j0 : 16;
#pragma GCC unroll 16
    for (size_t j = 0; j < 16; ++j)
      s[j] = j < m ? lane_partials(q, k + (j0 + j) * ldk, dims) : _mm512_setzero_ps();
    _mm512_mask_storeu_ps(out + j0, first(m), reduce16(s));
  }
}

namespace {

// Whole rows of NB vectors (dims = 16 NB: the codec's head width, or a
// slice of it). Lane m's terms are the rows m, m + 16, ... (a chain); each
// chain runs over whole rows (every line of a row used once it is loaded),
// and the chains meet in reduce_lanes's tree, walked depth first so that few
// partial sums are live at once.
template <int NB>
struct Rows {
  __m512 b[NB];
};

template <int NB>
inline Rows<NB> add_rows(const Rows<NB>& a, const Rows<NB>& b) {
  Rows<NB> o;
  for (int i = 0; i < NB; ++i) o.b[i] = _mm512_add_ps(a.b[i], b.b[i]);
  return o;
}

// (s[q] + s[q + 8]) + (s[q + 4] + s[q + 12]) for the chains s: the four run
// side by side, so that their fused multiply-adds overlap.
template <int NB>
inline Rows<NB> quad_rows(const float* p, size_t n, const float* v, size_t ldv, size_t q) {
  Rows<NB> s[4];
  for (int c = 0; c < 4; ++c)
    for (int i = 0; i < NB; ++i) s[c].b[i] = _mm512_setzero_ps();
  constexpr size_t kStart[4] = {0, 8, 4, 12};
  size_t l = q;
  for (; l + 12 < n; l += 16)
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const __m512 w = _mm512_set1_ps(p[l + kStart[c]]);
      const float* r = v + (l + kStart[c]) * ldv;
#pragma GCC unroll 4
      for (int i = 0; i < NB; ++i) s[c].b[i] = _mm512_fmadd_ps(w, _mm512_loadu_ps(r + 16 * i), s[c].b[i]);
    }
  for (int c = 0; c < 4; ++c) {
    if (l + kStart[c] >= n) continue;
    const __m512 w = _mm512_set1_ps(p[l + kStart[c]]);
    const float* r = v + (l + kStart[c]) * ldv;
    for (int i = 0; i < NB; ++i) s[c].b[i] = _mm512_fmadd_ps(w, _mm512_loadu_ps(r + 16 * i), s[c].b[i]);
  }
  return add_rows(add_rows(s[0], s[1]), add_rows(s[2], s[3]));
}

template <int NB>
void weighted_sum_rows(const float* p, size_t n, const float* v, size_t ldv, float* out) noexcept {
  auto w = [&](size_t r) { return add_rows(quad_rows<NB>(p, n, v, ldv, r), quad_rows<NB>(p, n, v, ldv, r + 2)); };
  const Rows<NB> sum = add_rows(w(0), w(1));
  for (int i = 0; i < NB; ++i) _mm512_storeu_ps(out + 16 * i, sum.b[i]);
}

}  // namespace

void attn_weighted_sum_avx512(const float* p, size_t n, const float* v, size_t ldv, size_t dims,
                              float* out) noexcept {
  switch (dims) {
    case 16: return weighted_sum_rows<1>(p, n, v, ldv, out);
    case 32: return weighted_sum_rows<2>(p, n, v, ldv, out);
    case 48: return weighted_sum_rows<3>(p, n, v, ldv, out);
    case 64:  // as two halves: four vectors a row hold too many sums in flight
      weighted_sum_rows<2>(p, n, v, ldv, out);
      return weighted_sum_rows<2>(p, n, v + 32, ldv, out + 32);
    default: break;
  }
  for (size_t d0 = 0; d0 < dims; d0 += 16) {
    const __mmask16 m = first(dims - d0 < 16 ? dims - d0 : 16);
    __m512 acc[16];
    for (int l = 0; l < 16; ++l) acc[l] = _mm512_setzero_ps();
    const float* vd = v + d0;
    size_t l0 = 0;
    for (; l0 + 16 <= n; l0 += 16)
#pragma GCC unroll 16
      for (size_t l = 0; l < 16; ++l)
        acc[l] = _mm512_fmadd_ps(_mm512_set1_ps(p[l0 + l]), _mm512_maskz_loadu_ps(m, vd + (l0 + l) * ldv), acc[l]);
    if (l0 < n) {
      // The last few rows; the missing ones add fma(0, 0, lane), which leaves
      // a lane as it is (a lane is never -0: it starts from +0).
#pragma GCC unroll 16
      for (size_t l = 0; l < 16; ++l) {
        const bool in = l0 + l < n;
        const __m512 w = _mm512_set1_ps(in ? p[l0 + l] : 0.0f);
        acc[l] = _mm512_fmadd_ps(w, _mm512_maskz_loadu_ps(in ? m : 0, vd + (in ? (l0 + l) * ldv : 0)), acc[l]);
      }
    }
    for (int l = 0; l < 8; ++l) acc[l] = _mm512_add_ps(acc[l], acc[l + 8]);
    for (int l = 0; l < 4; ++l) acc[l] = _mm512_add_ps(acc[l], acc[l + 4]);
    for (int l = 0; l < 2; ++l) acc[l] = _mm512_add_ps(acc[l], acc[l + 2]);
    _mm512_mask_storeu_ps(out + d0, m, _mm512_add_ps(acc[0], acc[1]));
  }
}

namespace {

// G queries' weighted sums over rows of 64 values (the codec's head width),
// every value row loaded once for all of them. Query r's lane m holds its
// keys l = lo[r] + m + 16 i: for the keys of one residue l mod 16, that is
// lane (l - lo[r]) mod 16 of each query, so the kernel walks the residues,
// each one's keys in increasing order (each lane's order), and files the
// sums by lane; the lanes then meet in reduce_lanes's tree.
template <size_t G>
void weighted_block64(const float* p, size_t ldp, const size_t* lo, const size_t* hi, const float* v, size_t ldv,
                      float* out, size_t ldo) {
  size_t first = lo[0], last = hi[0], all_lo = lo[0], all_hi = hi[0];
  for (size_t r = 1; r < G; ++r) {
    first = std::min(first, lo[r]);
    last = std::max(last, hi[r]);
    all_lo = std::max(all_lo, lo[r]);  // every query reads the keys from all_lo to all_hi
    all_hi = std::min(all_hi, hi[r]);
  }
  __m512 lanes[G][16][4];
  for (size_t rho = 0; rho < 16; ++rho) {
    __m512 acc[G][4];
#pragma GCC unroll 6
    for (size_t r = 0; r < G; ++r)
#pragma GCC unroll 4
      for (size_t i = 0; i < 4; ++i) acc[r][i] = _mm512_setzero_ps();
    auto key = [&](size_t l, bool every) __attribute__((always_inline)) {
      const float* vr = v + l * ldv;
      const __m512 v0 = _mm512_loadu_ps(vr), v1 = _mm512_loadu_ps(vr + 16), v2 = _mm512_loadu_ps(vr + 32),
                   v3 = _mm512_loadu_ps(vr + 48);
#pragma GCC unroll 6
      for (size_t r = 0; r < G; ++r) {
        if (!every && (l < lo[r] || l >= hi[r])) continue;
        const __m512 w = _mm512_set1_ps(p[r * ldp + l]);
        acc[r][0] = _mm512_fmadd_ps(w, v0, acc[r][0]);
        acc[r][1] = _mm512_fmadd_ps(w, v1, acc[r][1]);
        acc[r][2] = _mm512_fmadd_ps(w, v2, acc[r][2]);
        acc[r][3] = _mm512_fmadd_ps(w, v3, acc[r][3]);
      }
    };
    size_t l = first + (rho + 16 - first % 16) % 16;
    for (; l < last && l < all_lo; l += 16) key(l, false);
    for (; l < all_hi; l += 16) key(l, true);
    for (; l < last; l += 16) key(l, false);
#pragma GCC unroll 6
    for (size_t r = 0; r < G; ++r) {
      const size_t m = (rho + 16 - lo[r] % 16) % 16;
#pragma GCC unroll 4
      for (size_t i = 0; i < 4; ++i) lanes[r][m][i] = acc[r][i];
    }
  }
  for (size_t r = 0; r < G; ++r)
    for (size_t i = 0; i < 4; ++i) {
      __m512 t[8], u[4];
      for (size_t m = 0; m < 8; ++m) t[m] = _mm512_add_ps(lanes[r][m][i], lanes[r][m + 8][i]);
      for (size_t q = 0; q < 4; ++q) u[q] = _mm512_add_ps(t[q], t[q + 4]);
      const __m512 w0 = _mm512_add_ps(u[0], u[2]), w1 = _mm512_add_ps(u[1], u[3]);
      _mm512_storeu_ps(out + r * ldo + 16 * i, _mm512_add_ps(w0, w1));
    }
}

}  // namespace

void attn_weighted_block_avx512(const float* p, size_t ldp, const size_t* lo, const size_t* hi, size_t nq,
                                const float* v, size_t ldv, size_t dims, float* out, size_t ldo) noexcept {
  if (dims != 64) {
    for (size_t r = 0; r < nq; ++r) {
      if (lo[r] < hi[r])
        attn_weighted_sum_avx512(p + r * ldp + lo[r], hi[r] - lo[r], v + lo[r] * ldv, ldv, dims, out + r * ldo);
      else
        std::fill_n(out + r * ldo, dims, 0.0f);
    }
    return;
  }
  // Six queries a pass: 24 accumulators, and four value loads and six
  // broadcasts for every 24 multiply-adds.
  // The queries spread evenly over the fewest groups: 16 as 6, 5 and 5 (a
  // group of four leaves a third of the accumulators idle).
  constexpr size_t kGroup = 6;
  const size_t groups = (nq + kGroup - 1) / kGroup;
  for (size_t g = 0, r = 0; g < groups; ++g) {
    const size_t size = nq / groups + (g < nq % groups ? 1 : 0);
    const float* pg = p + r * ldp;
    float* og = out + r * ldo;
    switch (size) {
      case 1: weighted_block64<1>(pg, ldp, lo + r, hi + r, v, ldv, og, ldo); break;
      case 2: weighted_block64<2>(pg, ldp, lo + r, hi + r, v, ldv, og, ldo); break;
      case 3: weighted_block64<3>(pg, ldp, lo + r, hi + r, v, ldv, og, ldo); break;
      case 4: weighted_block64<4>(pg, ldp, lo + r, hi + r, v, ldv, og, ldo); break;
      case 5: weighted_block64<5>(pg, ldp, lo + r, hi + r, v, ldv, og, ldo); break;
      default: weighted_block64<6>(pg, ldp, lo + r, hi + r, v, ldv, og, ldo); break;
    }
    r += size;
  }
}

// The scaled, masked scores and their maximum in one pass (the maximum of
// values without NaN is the same in any order; a zero's sign, which the order
// may pick, shifts no exponential: x - 0 and x + 0 are x, exp(-0) = exp(+0)),
// then the exponentials and the lane-order sum of the kernels, and the
// divisions.
void attn_softmax_avx512(float* row, const float* mask, size_t n, float scale) noexcept {
  if (n == 0) return;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const __m512 vs = _mm512_set1_ps(scale);
  __m512 vmax = _mm512_set1_ps(-kInf);
  __mmask16 nan = 0;
  for (size_t l = 0; l < n; l += 16) {
    const __mmask16 m = first(n - l < 16 ? n - l : 16);
    __m512 x = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, row + l), vs);
    if (mask) x = _mm512_add_ps(x, _mm512_maskz_loadu_ps(m, mask + l));
    _mm512_mask_storeu_ps(row + l, m, x);
    nan = static_cast<__mmask16>(nan | _mm512_mask_cmp_ps_mask(m, x, x, _CMP_UNORD_Q));
    vmax = _mm512_mask_max_ps(vmax, m, vmax, x);
  }
  const float mx = _mm512_reduce_max_ps(vmax);
  if (nan != 0 || mx == -kInf) {
    // A NaN, or every position masked: no distribution.
    std::fill_n(row, n, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  const Kernels& k = kernels();
  k.exp_shifted(row, n, mx);
  const __m512 sum = _mm512_set1_ps(k.sum(row, n));
  for (size_t l = 0; l < n; l += 16) {
    const __mmask16 m = first(n - l < 16 ? n - l : 16);
    _mm512_mask_storeu_ps(row + l, m, _mm512_div_ps(_mm512_maskz_loadu_ps(m, row + l), sum));
  }
}

}  // namespace tensor::detail

VTTS_TARGET_END()
