// AVX2 + FMA variant of the lane-order kernels (see detail/kernels.hpp): each
// 16-lane accumulator is two 8-lane registers (lanes 0-7 and 8-15).
#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX2)

#include <immintrin.h>

#include <array>
#include <utility>

#include "tensor/detail/kernels.hpp"

namespace tensor::detail {
namespace {

// Adds lane l of lo to lane l of hi. It then folds the eight sums in halves: the upper 128 bits
// onto the lower, the upper pair onto the lower pair, and the odd lane onto the even one. The 16
// lanes therefore always reduce in one fixed tree order.
inline float hsum(__m256 lo, __m256 hi) {
  const __m256 t8 = _mm256_add_ps(lo, hi);
  const __m128 t4 = _mm_add_ps(_mm256_castps256_ps128(t8), _mm256_extractf128_ps(t8, 1));
  const __m128 t2 = _mm_add_ps(t4, _mm_movehl_ps(t4, t4));
  return _mm_cvtss_f32(_mm_add_ss(t2, _mm_movehdup_ps(t2)));
}

// Masks selecting the first r lanes of each half of a 16-lane tail.
struct TailMask {
  __m256i lo, hi;
};
// Lane i of lo is set when rem > i, and lane i of hi when rem − 8 > i. For rem = 11 that is all of
// lo and lanes 0–2 of hi. Masked lanes load as zero without touching memory, so a tail never reads
// past its last element.
inline TailMask tail_mask(size_t rem) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i r = _mm256_set1_epi32(static_cast<int>(rem));
  const __m256i r8 = _mm256_set1_epi32(static_cast<int>(rem) - 8);
  return {_mm256_cmpgt_epi32(r, idx), _mm256_cmpgt_epi32(r8, idx)};
}

// Floats k..k+7 go to lo and k+8..k+15 go to hi, so element k lands in lane k % 16 of the 16-lane
// order. Zero-filled tail lanes leave their accumulators unchanged, and n = 0 returns 0.
float dot_avx2(const float* a, const float* b, size_t n) noexcept {
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    lo = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), lo);
    hi = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), _mm256_loadu_ps(b + k + 8), hi);
  }
  if (k < n) {
    const TailMask m = tail_mask(n - k);
    lo = _mm256_fmadd_ps(_mm256_maskload_ps(a + k, m.lo), _mm256_maskload_ps(b + k, m.lo), lo);
    hi = _mm256_fmadd_ps(_mm256_maskload_ps(a + k + 8, m.hi), _mm256_maskload_ps(b + k + 8, m.hi), hi);
  }
  return hsum(lo, hi);
}

float sum_avx2(const float* a, size_t n) noexcept {
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    lo = _mm256_add_ps(lo, _mm256_loadu_ps(a + k));
    hi = _mm256_add_ps(hi, _mm256_loadu_ps(a + k + 8));
  }
  if (k < n) {
    const TailMask m = tail_mask(n - k);
    lo = _mm256_add_ps(lo, _mm256_maskload_ps(a + k, m.lo));
    hi = _mm256_add_ps(hi, _mm256_maskload_ps(a + k + 8, m.hi));
  }
  return hsum(lo, hi);
}

// Computes one MR × NR block of c, where c[i·ldc + j] is the dot product of row i of a with row j
// of b. Each entry is kept as a lo/hi pair of accumulators, and each pair of b loads is reused
// across all MR rows of a.
template <int MR, int NR>
void tile(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t k) {
  __m256 lo[MR][NR], hi[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) lo[i][j] = hi[i][j] = _mm256_setzero_ps();
  size_t kk = 0;
  for (; kk + 16 <= k; kk += 16) {
    for (int j = 0; j < NR; ++j) {
      const __m256 b0 = _mm256_loadu_ps(b + j * ldb + kk), b1 = _mm256_loadu_ps(b + j * ldb + kk + 8);
      for (int i = 0; i < MR; ++i) {
        lo[i][j] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i * lda + kk), b0, lo[i][j]);
        hi[i][j] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i * lda + kk + 8), b1, hi[i][j]);
      }
    }
  }
  if (kk < k) {
    const TailMask m = tail_mask(k - kk);
    for (int j = 0; j < NR; ++j) {
      const __m256 b0 = _mm256_maskload_ps(b + j * ldb + kk, m.lo), b1 = _mm256_maskload_ps(b + j * ldb + kk + 8, m.hi);
      for (int i = 0; i < MR; ++i) {
        lo[i][j] = _mm256_fmadd_ps(_mm256_maskload_ps(a + i * lda + kk, m.lo), b0, lo[i][j]);
        hi[i][j] = _mm256_fmadd_ps(_mm256_maskload_ps(a + i * lda + kk + 8, m.hi), b1, hi[i][j]);
      }
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) c[i * ldc + j] = hsum(lo[i][j], hi[i][j]);
}

using TileFn = void (*)(const float*, size_t, const float*, size_t, float*, size_t, size_t);

template <int MR, size_t... J>
constexpr std::array<TileFn, sizeof...(J)> row_of_tiles(std::index_sequence<J...>) {
  return {&tile<MR, static_cast<int>(J) + 1>...};
}

// kTiles[mr − 1][nr − 1] is the tile for mr rows of a (1–2) and nr rows of b (1–4), so edge blocks
// of any size up to those run through a fixed-size tile.
const std::array<std::array<TileFn, 4>, 2> kTiles = {row_of_tiles<1>(std::make_index_sequence<4>{}),
                                                     row_of_tiles<2>(std::make_index_sequence<4>{})};

// Full tiles are 2 × 3, which fits 12 accumulators plus two loaded b vectors and an a load in the
// 16 vector registers. When m is 1 the full tile is 1 × 4, and edges take smaller tiles. For
// example, m = 5 and n = 7 give column groups of 3, 3, 1 and row groups of 2, 2, 1.
void gemm_nt_avx2(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m, size_t n,
                  size_t k) noexcept {
  const size_t mr_main = 2;
  const size_t nr_main = m >= 2 ? 3 : 4;
  for (size_t j0 = 0; j0 < n; j0 += nr_main) {
    const size_t nr = n - j0 < nr_main ? n - j0 : nr_main;
    for (size_t i0 = 0; i0 < m; i0 += mr_main) {
      const size_t mr = m - i0 < mr_main ? m - i0 : mr_main;
      kTiles[mr - 1][nr - 1](a + i0 * lda, lda, b + j0 * ldb, ldb, c + i0 * ldc + j0, ldc, k);
    }
  }
}

// Follows the same steps as exp_neg_ref on eight lanes, with every lane computing the full
// formula. The special cases are blended in afterwards: lanes below kExpMin become 0, then NaN
// lanes get v back. The ordered less-than compare is false for NaN, so only the second blend
// touches those lanes.
inline __m256 exp_neg(__m256 v) {
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(v, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2Hi), v);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2Lo), r);
  __m256 p = _mm256_set1_ps(kExpP0);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP1));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP2));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP3));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP4));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP5));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r);
  p = _mm256_add_ps(p, _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  __m256 out = _mm256_mul_ps(p, _mm256_castsi256_ps(e));
  out = _mm256_blendv_ps(out, _mm256_setzero_ps(), _mm256_cmp_ps(v, _mm256_set1_ps(kExpMin), _CMP_LT_OQ));
  return _mm256_blendv_ps(out, v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
}

// Handles eight floats a step. The last n % 8 go one by one through exp_neg_ref, so no masked
// store is needed.
void exp_shifted_avx2(float* x, size_t n, float m) noexcept {
  const __m256 mv = _mm256_set1_ps(m);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, exp_neg(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv)));
  for (; i < n; ++i) x[i] = exp_neg_ref(x[i] - m);
}

}  // namespace

// Field order follows kKernelsRef, and overlap_add and exp use the reference versions. The table
// sits outside the unnamed namespace so that kernels.cpp can offer its address.
const Kernels kKernelsAvx2{"avx2",          dot_avx2,        sum_avx2,        gemm_nt_avx2,
                           exp_shifted_avx2, conv_lanes_avx2, gemm_tn_seq_avx2, overlap_add_ref,
                           elu_avx2, exp_ref};

}  // namespace tensor::detail

VTTS_TARGET_END()
