// AVX-512 variant of the windowed attention's kernels (see
// detail/attention_kernels.hpp).
#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX512)
#if !defined(__clang__)
// GCC 12 flags the deliberately undefined parts inside its own intrinsics as
// uninitialised once they are inlined into arrays of vectors.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "tensor/detail/attention_kernels.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/avx512_lanes.hpp"

namespace tensor::detail {
namespace {

inline __mmask16 first(size_t n) { return static_cast<__mmask16>((1u << n) - 1u); }

// A row's scores scaled and masked in place (mask may be null) in one pass
// that also takes their maximum (the maximum of values without NaN is the
// same in any order) and whether any came out NaN.
__attribute__((always_inline)) inline float scale_mask_max(float* row, const float* mask, size_t n, __m512 vs,
                                                           bool& any_nan) {
  __m512 vmax = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __mmask16 nan = 0;
  for (size_t l = 0; l < n; l += 16) {
    const __mmask16 m = first(n - l < 16 ? n - l : 16);
    __m512 x = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, row + l), vs);
    if (mask) x = _mm512_add_ps(x, _mm512_maskz_loadu_ps(m, mask + l));
    _mm512_mask_storeu_ps(row + l, m, x);
    nan = static_cast<__mmask16>(nan | _mm512_mask_cmp_ps_mask(m, x, x, _CMP_UNORD_Q));
    vmax = _mm512_mask_max_ps(vmax, m, vmax, x);
  }
  any_nan = nan != 0;
  return _mm512_reduce_max_ps(vmax);
}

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

// Lane j of row[r] = lane r of col[j]: 16 x 16 floats transposed.
inline void transpose16(const __m512 col[16], __m512 row[16]) {
  __m512 t[16], u[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(col[2 * i], col[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(col[2 * i], col[2 * i + 1]);
  }
  // u[4 g + s]: elements s, 4 + s, 8 + s, 12 + s of vectors 4 g .. 4 g + 3, one a 128-bit block.
#pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {
    u[4 * g] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
    u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
    u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
    u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
  }
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) {
    const __m512 x0 = _mm512_shuffle_f32x4(u[s], u[4 + s], 0x88), x1 = _mm512_shuffle_f32x4(u[s], u[4 + s], 0xDD);
    const __m512 y0 = _mm512_shuffle_f32x4(u[8 + s], u[12 + s], 0x88),
                 y1 = _mm512_shuffle_f32x4(u[8 + s], u[12 + s], 0xDD);
    row[s] = _mm512_shuffle_f32x4(x0, y0, 0x88);
    row[8 + s] = _mm512_shuffle_f32x4(x0, y0, 0xDD);
    row[4 + s] = _mm512_shuffle_f32x4(x1, y1, 0x88);
    row[12 + s] = _mm512_shuffle_f32x4(x1, y1, 0xDD);
  }
}

// The scores of J keys of 64 values against a block's queries, a vector over
// the queries each (qt: the queries transposed, value d of the 16 at
// qt[16 d]). Lane m's chain of a score is the product vectors of values m,
// m + 16, m + 32 and m + 48 in turn (from +0), and the chains meet in
// reduce_lanes's tree: each score's own bits, without a reduction across
// lanes. Not inlined: in the loop over the keys the compiler kept a pointer
// of its own for every key and value, most of them on the stack.
// fetch[i]: 2 KiB (32 lines) to bring into the cache, two lines beside each
// lane's multiply-adds. From memory, the same lines fetched in a burst at
// the start of every block of 16 keys waited for free miss buffers and held
// up the multiply-adds: spread out, a codec layer from memory takes 0.8 of
// the time.
template <size_t J>
__attribute__((noinline)) void key_scores64(const float* qt, const float* k, size_t ldk, __m512* res,
                                            const float* const fetch[2]) {
  struct Sums {
    __m512 v[J];
  };
  auto lane = [&](size_t m) __attribute__((always_inline)) {
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i) {
      _mm_prefetch(reinterpret_cast<const char*>(fetch[i] + 32 * m), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(fetch[i] + 32 * m + 16), _MM_HINT_T0);
    }
    const __m512 a0 = _mm512_load_ps(qt + 16 * m), a1 = _mm512_load_ps(qt + 16 * (m + 16)),
                 a2 = _mm512_load_ps(qt + 16 * (m + 32)), a3 = _mm512_load_ps(qt + 16 * (m + 48));
    Sums s;
#pragma GCC unroll 8
    for (size_t j = 0; j < J; ++j) {
      const float* kj = k + j * ldk + m;
      __m512 acc = _mm512_fmadd_ps(a0, _mm512_set1_ps(kj[0]), _mm512_setzero_ps());  // +0, not a product's -0
      acc = _mm512_fmadd_ps(a1, _mm512_set1_ps(kj[16]), acc);
      acc = _mm512_fmadd_ps(a2, _mm512_set1_ps(kj[32]), acc);
      s.v[j] = _mm512_fmadd_ps(a3, _mm512_set1_ps(kj[48]), acc);
    }
    return s;
  };
  auto add = [](const Sums& a, const Sums& b) __attribute__((always_inline)) {
    Sums o;
#pragma GCC unroll 8
    for (size_t j = 0; j < J; ++j) o.v[j] = _mm512_add_ps(a.v[j], b.v[j]);
    return o;
  };
  // Depth first, so that at most three sums wait: the empty asm makes each
  // pair's sum before the next lanes start (left to itself, the compiler
  // took every lane first and sent them to the stack).
  auto t = [&](size_t m) __attribute__((always_inline)) {
    const Sums a = lane(m);
    Sums o = add(a, lane(m + 8));
#pragma GCC unroll 8
    for (size_t j = 0; j < J; ++j) asm volatile("" : "+v"(o.v[j]));
    return o;
  };
  auto w = [&](size_t r) __attribute__((always_inline)) {
    const Sums t0 = t(r);
    const Sums u0 = add(t0, t(r + 4));
    const Sums t2 = t(r + 2);
    return add(u0, add(t2, t(r + 6)));
  };
  const Sums w0 = w(0);
  const Sums sum = add(w0, w(1));
#pragma GCC unroll 8
  for (size_t j = 0; j < J; ++j) res[j] = sum.v[j];
}

// Up to 16 queries of 64 values against n keys: each key's row is read once
// for all of them, and each block of 16 keys' scores is transposed into the
// queries' rows. Query by query (attn_scores_avx512), every block of keys
// ends in a reduction across lanes that costs about as much as its
// multiply-adds: a codec head's 16 queries by 265 keys 6.9 -> 4.5 us with
// the keys in the second-level cache, 13 -> 8 us from memory.
void scores_block64(const float* q, size_t ldq, size_t nq, const float* k, size_t ldk, size_t n, float* out,
                    size_t ldo, const float* ahead) {
  alignas(64) float qt[64 * 16];
  __m512 col[16], row[16];
  for (size_t d0 = 0; d0 < 64; d0 += 16) {
#pragma GCC unroll 16
    for (size_t r = 0; r < 16; ++r) row[r] = r < nq ? _mm512_loadu_ps(q + r * ldq + d0) : _mm512_setzero_ps();
    transpose16(row, col);
#pragma GCC unroll 16
    for (size_t d = 0; d < 16; ++d) _mm512_store_ps(qt + 16 * (d0 + d), col[d]);
  }
  constexpr size_t kKeys = 8;
  // Rows [i0, i1) of x fetched at once.
  auto fetch_rows = [ldk](const float* x, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const char* r = reinterpret_cast<const char*>(x + i * ldk);
#pragma GCC unroll 4
      for (int l = 0; l < 4; ++l) _mm_prefetch(r + 64 * l, _MM_HINT_T0);
    }
  };
  // The keys and values mostly come from memory (a codec frame passes over
  // 40 MB of weights between a layer's visits to its cache): the next
  // block's keys and this block's rows of what the caller reads next (a
  // head's values, which it reads 16 rows apart, giving the hardware
  // prefetchers no stream to follow) are fetched while this block's
  // multiply-adds run, the first block's keys before them.
  // Rows 64 values apart are 8 to a 2 KiB span; other rows are fetched a
  // block at a time, and the spans point at the queries (in cache).
  fetch_rows(k, 0, n < 16 ? n : 16);
  const bool spans = ldk == 64;
  for (size_t j0 = 0; j0 < n; j0 += 16) {
    const size_t m = n - j0 < 16 ? n - j0 : 16;
    if (!spans) {
      fetch_rows(k, j0 + 16, std::min(n, j0 + 32));
      if (ahead) fetch_rows(ahead, j0, j0 + m);
    }
    size_t j = 0;
    for (; j + kKeys <= m; j += kKeys) {
      const size_t next = j0 + 16 + j;
      const float* fetch[2] = {qt, qt + 512};
      if (spans) {
        if (next + kKeys <= n) fetch[0] = k + next * ldk;
        else if (next < n) fetch_rows(k, next, n);
        if (ahead) fetch[1] = ahead + (j0 + j) * ldk;
      }
      key_scores64<kKeys>(qt, k + (j0 + j) * ldk, ldk, col + j, fetch);
    }
    if (spans && j < m) {
      fetch_rows(k, j0 + 16 + j, std::min(n, j0 + 32));
      if (ahead) fetch_rows(ahead, j0 + j, j0 + m);
    }
    const float* none[2] = {qt, qt + 512};
    for (; j < m; ++j) key_scores64<1>(qt, k + (j0 + j) * ldk, ldk, col + j, none);
    for (; j < 16; ++j) col[j] = _mm512_setzero_ps();
    transpose16(col, row);
    for (size_t r = 0; r < nq; ++r) _mm512_mask_storeu_ps(out + r * ldo + j0, first(m), row[r]);
  }
}

}  // namespace

void attn_scores_block_avx512(const float* q, size_t ldq, size_t nq, const float* k, size_t ldk, size_t dims,
                              size_t n, float* out, size_t ldo, const float* ahead) noexcept {
  if (dims == 64) {
    for (size_t r0 = 0; r0 < nq; r0 += 16)
      scores_block64(q + r0 * ldq, ldq, nq - r0 < 16 ? nq - r0 : 16, k, ldk, n, out + r0 * ldo, ldo,
                     r0 == 0 ? ahead : nullptr);
    return;
  }
  // Query by query, over the keys in chunks that stay in the first-level cache.
  const size_t chunk = std::max<size_t>(16, (20 << 10) / (dims * sizeof(float)));
  for (size_t c0 = 0; c0 < n; c0 += chunk)
    for (size_t r = 0; r < nq; ++r)
      attn_scores_avx512(q + r * ldq, k + c0 * ldk, ldk, dims, std::min(chunk, n - c0), out + r * ldo + c0);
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
      // The caller fetches the values ahead (attn_scores_block's ahead):
      // fetched here, two rows on in the walk, they came too late from
      // memory and cost a tenth of the time in cache.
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
  bool nan = false;
  const float mx = scale_mask_max(row, mask, n, vs, nan);
  if (nan || mx == -kInf) {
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

namespace {

// exp_neg's bits for a v <= 0 that is not NaN (a score less its row's
// maximum): 2^n is then a normal number (n >= -126 above kExpMin), and p
// scaled by it rounds as p * 2^n does; below kExpMin, 0. Five operations
// fewer than exp_neg, which also takes the NaNs and exponents of any float.
inline __m512 exp_neg_nonpositive(__m512 v) {
  __m512 n;
  const __m512 p = exp_parts(v, n);
  const __mmask16 low = _mm512_cmp_ps_mask(v, _mm512_set1_ps(kExpMin), _CMP_LT_OQ);
  return _mm512_maskz_scalef_ps(static_cast<__mmask16>(~low), p, n);
}

}  // namespace

// attn_softmax_avx512's steps on every row, taken step by step over the
// block's rows (within a row each step waits for the one before: its
// maximum, then its sum; the rows' steps overlap), the exponentials without
// exp_neg's cases that a row's scores less its maximum never meet, and their
// lane-order sum in the same pass (each stored value added as sum_avx512
// reads it back). A codec head's 16 rows of 250: 0.72 of the time of
// attn_softmax_avx512 row by row.
void attn_softmax_block_avx512(float* p, size_t ldp, const float* mask, size_t ldm, const size_t* lo,
                               const size_t* hi, size_t nq, float scale) noexcept {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr size_t kRows = 16;
  const __m512 vs = _mm512_set1_ps(scale);
  for (size_t r0 = 0; r0 < nq; r0 += kRows) {
    const size_t rows = nq - r0 < kRows ? nq - r0 : kRows;
    float mx[kRows], sum[kRows];
    bool live[kRows];
    for (size_t r = 0; r < rows; ++r) {
      live[r] = false;
      const size_t a = lo[r0 + r], n = hi[r0 + r] > a ? hi[r0 + r] - a : 0;
      if (n == 0) continue;
      float* row = p + (r0 + r) * ldp + a;
      const float* mk = mask ? mask + (r0 + r) * ldm + a : nullptr;
      bool nan = false;
      mx[r] = scale_mask_max(row, mk, n, vs, nan);
      if (nan || mx[r] == -kInf) {
        // A NaN, or every position masked: no distribution.
        std::fill_n(row, n, std::numeric_limits<float>::quiet_NaN());
        continue;
      }
      live[r] = true;
    }
    for (size_t r = 0; r < rows; ++r) {
      if (!live[r]) continue;
      const size_t a = lo[r0 + r], n = hi[r0 + r] - a;
      float* row = p + (r0 + r) * ldp + a;
      const __m512 mv = _mm512_set1_ps(mx[r]);
      __m512 acc = _mm512_setzero_ps();
      size_t l = 0;
      for (; l + 16 <= n; l += 16) {
        const __m512 e = exp_neg_nonpositive(_mm512_sub_ps(_mm512_loadu_ps(row + l), mv));
        _mm512_storeu_ps(row + l, e);
        acc = _mm512_add_ps(acc, e);
      }
      if (l < n) {
        const __mmask16 m = first(n - l);
        const __m512 e = exp_neg_nonpositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, row + l), mv));
        _mm512_mask_storeu_ps(row + l, m, e);
        acc = _mm512_add_ps(acc, _mm512_maskz_mov_ps(m, e));
      }
      sum[r] = reduce_lanes16(acc);
    }
    for (size_t r = 0; r < rows; ++r) {
      if (!live[r]) continue;
      const size_t a = lo[r0 + r], n = hi[r0 + r] - a;
      float* row = p + (r0 + r) * ldp + a;
      const __m512 sv = _mm512_set1_ps(sum[r]);
      for (size_t l = 0; l < n; l += 16) {
        const __mmask16 m = first(n - l < 16 ? n - l : 16);
        _mm512_mask_storeu_ps(row + l, m, _mm512_div_ps(_mm512_maskz_loadu_ps(m, row + l), sv));
      }
    }
  }
}

}  // namespace tensor::detail

VTTS_TARGET_END()
