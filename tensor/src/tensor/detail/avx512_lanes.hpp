// AVX-512 lane helpers shared by the attention and softmax kernels. Include
// it inside a VTTS_TARGET_BEGIN(VTTS_TARGET_AVX512) region, after
// <immintrin.h> and detail/kernels.hpp (the exponential's constants).
#pragma once

namespace tensor::detail {
namespace {

// Reduces the lanes of 16 vectors at once, each with reduce_lanes's pairing
// (m with m + 8, then q with q + 4, r with r + 2, then the last two): lane j
// of the result is the sum of s[j]'s lanes.
// reduce16's first step for vectors a = s[2i] and b = s[2i + 1]:
// [a 0-7 | b 0-7] + [a 8-15 | b 8-15].
inline __m512 reduce16_pair(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
}

// reduce16's remaining steps, from its first step's eight vectors.
inline __m512 reduce16_pairs(const __m512 t[8]) {
  __m512 u[4], w[2];
  for (int i = 0; i < 4; ++i)  // blocks 0 and 2 + blocks 1 and 3
    u[i] = _mm512_add_ps(_mm512_shuffle_f32x4(t[2 * i], t[2 * i + 1], 0x88),
                         _mm512_shuffle_f32x4(t[2 * i], t[2 * i + 1], 0xDD));
  for (int i = 0; i < 2; ++i)  // elements 0, 1 + elements 2, 3 of each block
    w[i] = _mm512_add_ps(_mm512_shuffle_ps(u[2 * i], u[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_ps(u[2 * i], u[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  const __m512 r = _mm512_add_ps(_mm512_shuffle_ps(w[0], w[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_ps(w[0], w[1], _MM_SHUFFLE(3, 1, 3, 1)));
  // Lane 4 b + i now holds vector b + 4 i.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_ps(order, r);
}

inline __m512 reduce16(__m512 s[16]) {
  __m512 t[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) t[i] = reduce16_pair(s[2 * i], s[2 * i + 1]);
  return reduce16_pairs(t);
}

// The exponential's steps up to its scaling: n = round(v log2 e) and the
// polynomial p of v - n ln 2, so that e^v = p 2^n.
inline __m512 exp_parts(__m512 v, __m512& n) {
  n = _mm512_roundscale_ps(_mm512_mul_ps(v, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fmadd_ps(n, _mm512_set1_ps(-kLn2Hi), v);
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(-kLn2Lo), r);
  __m512 p = _mm512_set1_ps(kExpP0);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP1));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP2));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP3));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP4));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP5));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r);
  return _mm512_add_ps(p, _mm512_set1_ps(1.0f));
}

// exp_neg_ref on every lane (the operations of the kernels' exp_shifted).
inline __m512 exp_neg(__m512 v) {
  __m512 n;
  const __m512 p = exp_parts(v, n);
  const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  __m512 out = _mm512_mul_ps(p, _mm512_castsi512_ps(e));
  // below the range: 0; NaN stays NaN
  const __mmask16 low = _mm512_cmp_ps_mask(v, _mm512_set1_ps(kExpMin), _CMP_LT_OQ);
  out = _mm512_mask_mov_ps(out, low, _mm512_setzero_ps());
  const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  return _mm512_mask_mov_ps(out, nan, v);
}

// reduce_lanes's tree on one vector's lanes (sum_avx512's order).
inline float reduce_lanes16(__m512 v) {
  const __m256 t = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  const __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
  const __m128 w = _mm_add_ps(u, _mm_movehl_ps(u, u));
  return _mm_cvtss_f32(_mm_add_ss(w, _mm_movehdup_ps(w)));
}

}  // namespace
}  // namespace tensor::detail
