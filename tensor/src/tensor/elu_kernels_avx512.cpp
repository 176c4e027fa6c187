// AVX-512 ELU (see detail/elu_kernels.hpp): the exponential in double, eight
// lanes at a time, the table looked up by two two-register permutes.
#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX512)
#if !defined(__clang__)
// GCC 12 flags the deliberately undefined parts inside its own intrinsics as
// uninitialised once they are inlined into arrays of vectors.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <bit>

#include "tensor/detail/elu_kernels.hpp"

namespace tensor::detail {
namespace {

struct ExpTable {
  __m512i t0, t1, t2, t3;  // entries 0-7, 8-15, 16-23, 24-31
};

inline __m256 exp_f32x8(__m256 x, const ExpTable& tab) {
  const __m512d xd = _mm512_cvtps_pd(x);
  const __m512d inv_ln2n = _mm512_set1_pd(std::bit_cast<double>(kExpF32InvLn2N));
  const __m512d shift = _mm512_set1_pd(std::bit_cast<double>(kExpF32Shift));
  __m512d kd = _mm512_fmadd_pd(inv_ln2n, xd, shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  const __m512d r = _mm512_fmsub_pd(inv_ln2n, xd, kd);
  const __m512i lo = _mm512_permutex2var_epi64(tab.t0, ki, tab.t1);
  const __m512i hi = _mm512_permutex2var_epi64(tab.t2, ki, tab.t3);
  const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
  const __m512i t = _mm512_add_epi64(_mm512_mask_blend_epi64(upper, lo, hi), _mm512_slli_epi64(ki, 47));
  const __m512d z = _mm512_fmadd_pd(r, _mm512_set1_pd(std::bit_cast<double>(kExpF32C0)),
                                    _mm512_set1_pd(std::bit_cast<double>(kExpF32C1)));
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(r, _mm512_set1_pd(std::bit_cast<double>(kExpF32C2)), _mm512_set1_pd(1.0));
  y = _mm512_fmadd_pd(z, r2, y);
  return _mm512_cvtpd_ps(_mm512_mul_pd(y, _mm512_castsi512_pd(t)));
}

// The table again as two 32-entry tables of 32-bit halves (high and low
// words), so that one two-register permute looks up sixteen lanes' halves.
struct ExpTableHalves {
  __m512i hi0, hi1, lo0, lo1;  // entries 0-15 and 16-31 of each
};

inline ExpTableHalves split_table() {
  alignas(64) uint32_t hi[32], lo[32];
  for (size_t i = 0; i < 32; ++i) {
    hi[i] = static_cast<uint32_t>(kExpF32Table[i] >> 32);
    lo[i] = static_cast<uint32_t>(kExpF32Table[i]);
  }
  return {_mm512_load_si512(hi), _mm512_load_si512(hi + 16), _mm512_load_si512(lo),
          _mm512_load_si512(lo + 16)};
}

// ELU of U vectors, each step taken for all of them before the next: the
// exponential is a chain of some fifty cycles, and one vector at a time kept
// too few of them in flight (4 at a time: 0.35 -> 0.27 ns an element; the
// same operations on each lane, so the same bits). A vector's two halves of
// eight lanes in double look up their table entries together: their indices
// gathered into one vector of sixteen words, one permute each for the high
// and the low words, two unpacks back into the halves' order (5 operations
// where two lookups of two permutes, a test and a blend took 8). `scale`
// false skips the product by an alpha of 1, which changes no value. The last
// vector reads and writes only the lanes of `last` (the others compute on
// zeros and are dropped).
template <size_t U, bool Masked = false>
inline void elu_vectors(const float* x, float* y, __m512 alpha, bool scale, const ExpTableHalves& tab,
                        __mmask16 last = 0xffff) {
  constexpr size_t H = 2 * U;  // halves of eight lanes, in double
  const __m512d inv_ln2n = _mm512_set1_pd(std::bit_cast<double>(kExpF32InvLn2N));
  const __m512d shift = _mm512_set1_pd(std::bit_cast<double>(kExpF32Shift));
  // Word p of the index vector: the low word of lane p / 4 * 2 + p % 2 of the
  // first half (p % 4 < 2) or of the second, so that the unpacks of words
  // 0-1 and 2-3 of each 128-bit block give the halves' lanes in order.
  const __m512i gather = _mm512_setr_epi32(0, 2, 16, 18, 4, 6, 20, 22, 8, 10, 24, 26, 12, 14, 28, 30);
  __m512 xv[U];
  __m512d xd[H], kd[H], r[H], yd[H];
  __m512i ki[H], t[H];
#pragma GCC unroll 8
  for (size_t u = 0; u < U; ++u) {
    xv[u] = Masked && u + 1 == U ? _mm512_maskz_loadu_ps(last, x + 16 * u) : _mm512_loadu_ps(x + 16 * u);
    const __m512 xc = _mm512_max_ps(xv[u], _mm512_set1_ps(kEluLow));  // NaN lanes become kEluLow here
    xd[2 * u] = _mm512_cvtps_pd(_mm512_castps512_ps256(xc));
    xd[2 * u + 1] = _mm512_cvtps_pd(_mm512_extractf32x8_ps(xc, 1));
  }
#pragma GCC unroll 8
  for (size_t h = 0; h < H; ++h) {
    kd[h] = _mm512_fmadd_pd(inv_ln2n, xd[h], shift);
    ki[h] = _mm512_castpd_si512(kd[h]);
  }
#pragma GCC unroll 8
  for (size_t h = 0; h < H; ++h) r[h] = _mm512_fmsub_pd(inv_ln2n, xd[h], _mm512_sub_pd(kd[h], shift));
#pragma GCC unroll 8
  for (size_t u = 0; u < U; ++u) {
    const __m512i idx = _mm512_permutex2var_epi32(ki[2 * u], gather, ki[2 * u + 1]);
    const __m512i hi = _mm512_permutex2var_epi32(tab.hi0, idx, tab.hi1);
    const __m512i lo = _mm512_permutex2var_epi32(tab.lo0, idx, tab.lo1);
    t[2 * u] = _mm512_add_epi64(_mm512_unpacklo_epi32(lo, hi), _mm512_slli_epi64(ki[2 * u], 47));
    t[2 * u + 1] = _mm512_add_epi64(_mm512_unpackhi_epi32(lo, hi), _mm512_slli_epi64(ki[2 * u + 1], 47));
  }
#pragma GCC unroll 8
  for (size_t h = 0; h < H; ++h) {
    const __m512d z = _mm512_fmadd_pd(r[h], _mm512_set1_pd(std::bit_cast<double>(kExpF32C0)),
                                      _mm512_set1_pd(std::bit_cast<double>(kExpF32C1)));
    const __m512d r2 = _mm512_mul_pd(r[h], r[h]);
    const __m512d y0 = _mm512_fmadd_pd(r[h], _mm512_set1_pd(std::bit_cast<double>(kExpF32C2)), _mm512_set1_pd(1.0));
    yd[h] = _mm512_fmadd_pd(z, r2, y0);
  }
#pragma GCC unroll 8
  for (size_t u = 0; u < U; ++u) {
    const __m256 e0 = _mm512_cvtpd_ps(_mm512_mul_pd(yd[2 * u], _mm512_castsi512_pd(t[2 * u])));
    const __m256 e1 = _mm512_cvtpd_ps(_mm512_mul_pd(yd[2 * u + 1], _mm512_castsi512_pd(t[2 * u + 1])));
    const __m512 e = _mm512_insertf32x8(_mm512_castps256_ps512(e0), e1, 1);
    // x where x > 0 (or NaN), else alpha (e - 1); then NaN lanes as x + x.
    const __mmask16 le = _mm512_cmp_ps_mask(xv[u], _mm512_setzero_ps(), _CMP_LE_OQ);
    __m512 v;
    if (scale) v = _mm512_mask_mul_ps(xv[u], le, alpha, _mm512_sub_ps(e, _mm512_set1_ps(1.0f)));
    else v = _mm512_mask_sub_ps(xv[u], le, e, _mm512_set1_ps(1.0f));
    v = _mm512_mask_add_ps(v, _mm512_cmp_ps_mask(xv[u], xv[u], _CMP_UNORD_Q), xv[u], xv[u]);
    if (Masked && u + 1 == U) _mm512_mask_storeu_ps(y + 16 * u, last, v);
    else _mm512_storeu_ps(y + 16 * u, v);
  }
}

}  // namespace

void exp_avx512(const float* x, float* y, size_t n) noexcept {
  const ExpTable tab{_mm512_loadu_si512(kExpF32Table), _mm512_loadu_si512(kExpF32Table + 8),
                     _mm512_loadu_si512(kExpF32Table + 16), _mm512_loadu_si512(kExpF32Table + 24)};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, exp_f32x8(_mm256_loadu_ps(x + i), tab));
  if (i < n) {
    const __mmask8 m = static_cast<__mmask8>((1u << (n - i)) - 1u);
    _mm256_mask_storeu_ps(y + i, m, exp_f32x8(_mm256_maskz_loadu_ps(m, x + i), tab));
  }
}

void elu_avx512(const float* x, float* y, size_t n, float alpha) noexcept {
  static const ExpTableHalves tab = split_table();
  const __m512 a = _mm512_set1_ps(alpha);
  const bool scale = alpha != 1.0f;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) elu_vectors<4>(x + i, y + i, a, scale, tab);
  // The rest (a codec block's rows of 48-50 and 120-122 samples leave 48-58)
  // as one group of up to four vectors, the last masked: in steps of 32, 16
  // and the tail, the three ran one after another at 1.3-2x the time an
  // element of a full group takes.
  const size_t rest = n - i;
  if (rest == 0) return;
  const __mmask16 last = static_cast<__mmask16>(0xffffu >> ((16 - rest % 16) % 16));
  switch ((rest + 15) / 16) {
    case 1: elu_vectors<1, true>(x + i, y + i, a, scale, tab, last); break;
    case 2: elu_vectors<2, true>(x + i, y + i, a, scale, tab, last); break;
    case 3: elu_vectors<3, true>(x + i, y + i, a, scale, tab, last); break;
    default: elu_vectors<4, true>(x + i, y + i, a, scale, tab, last); break;
  }
}

}  // namespace tensor::detail

VTTS_TARGET_END()
