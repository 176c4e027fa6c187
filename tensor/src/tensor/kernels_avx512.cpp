// AVX-512 variant of the lane-order kernels (see detail/kernels.hpp): one
// 16-lane register per accumulator, so lane l of the register is lane l of the
// reference order.
#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX512)
#if !defined(__clang__)
// GCC 12 flags the deliberately undefined upper halves inside its own
// extract intrinsics as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <utility>

#include "tensor/detail/kernels.hpp"
#include "tensor/detail/avx512_lanes.hpp"

namespace tensor::detail {
namespace {

inline __mmask16 tail_mask(size_t rem) { return static_cast<__mmask16>((1u << rem) - 1u); }

float dot_avx512(const float* a, const float* b, size_t n) noexcept {
  __m512 acc = _mm512_setzero_ps();
  size_t k = 0;
  for (; k + 16 <= n; k += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + k), _mm512_loadu_ps(b + k), acc);
  if (k < n) {
    const __mmask16 m = tail_mask(n - k);
    acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + k), _mm512_maskz_loadu_ps(m, b + k), acc);
  }
  return reduce_lanes16(acc);
}

float sum_avx512(const float* a, size_t n) noexcept {
  __m512 acc = _mm512_setzero_ps();
  size_t k = 0;
  for (; k + 16 <= n; k += 16) acc = _mm512_add_ps(acc, _mm512_loadu_ps(a + k));
  if (k < n) acc = _mm512_add_ps(acc, _mm512_maskz_loadu_ps(tail_mask(n - k), a + k));
  return reduce_lanes16(acc);
}

template <int MR, int NR>
void tile(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t k) {
  __m512 acc[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_setzero_ps();
  size_t kk = 0;
  for (; kk + 16 <= k; kk += 16) {
    __m512 bv[NR];
    for (int j = 0; j < NR; ++j) bv[j] = _mm512_loadu_ps(b + j * ldb + kk);
    for (int i = 0; i < MR; ++i) {
      const __m512 av = _mm512_loadu_ps(a + i * lda + kk);
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_fmadd_ps(av, bv[j], acc[i][j]);
    }
  }
  if (kk < k) {
    const __mmask16 m = tail_mask(k - kk);
    __m512 bv[NR];
    for (int j = 0; j < NR; ++j) bv[j] = _mm512_maskz_loadu_ps(m, b + j * ldb + kk);
    for (int i = 0; i < MR; ++i) {
      const __m512 av = _mm512_maskz_loadu_ps(m, a + i * lda + kk);
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_fmadd_ps(av, bv[j], acc[i][j]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) c[i * ldc + j] = reduce_lanes16(acc[i][j]);
}

using TileFn = void (*)(const float*, size_t, const float*, size_t, float*, size_t, size_t);

template <int MR, size_t... J>
constexpr std::array<TileFn, sizeof...(J)> row_of_tiles(std::index_sequence<J...>) {
  return {&tile<MR, static_cast<int>(J) + 1>...};
}

// kTiles[mr - 1][nr - 1]
const std::array<std::array<TileFn, 8>, 4> kTiles = {
    row_of_tiles<1>(std::make_index_sequence<8>{}), row_of_tiles<2>(std::make_index_sequence<8>{}),
    row_of_tiles<3>(std::make_index_sequence<8>{}), row_of_tiles<4>(std::make_index_sequence<8>{})};

// One row of a against NR rows of b, ldb apart, that sit at one offset s (in
// floats) from a 64-byte line; row j's sum goes to c[j * ldc]: b is read in whole aligned lines, one line ahead, and
// each 16 floats are joined from two lines, so lane l is float kk + l as an
// unaligned load would give it and the sums are the tile's bit for bit.
// Unaligned loads of a stream split a line at every load: from memory the
// step's products read about a tenth slower that way.
template <int NR>
void row_tile_lines(const float* a, const float* b, size_t ldb, float* c, size_t ldc, size_t k) {
  const size_t s = (reinterpret_cast<uintptr_t>(b) % 64) / sizeof(float);
  const float* lines = reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(b) - s * sizeof(float));
  const __m512i join = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                        _mm512_set1_epi32(static_cast<int>(s)));
  // The first line's floats before a row and the last line's after it are
  // masked off: past the last row there may be no memory at all.
  const __mmask16 head = static_cast<__mmask16>(0xFFFFu << s);
  const __mmask16 tail = tail_mask(s);
  __m512 acc[NR], line[NR];
  for (int j = 0; j < NR; ++j) {
    acc[j] = _mm512_setzero_ps();
    line[j] = _mm512_maskz_load_ps(head, lines + j * ldb);
  }
  size_t kk = 0;
  for (; kk + 32 <= k; kk += 16) {
    const __m512 av = _mm512_loadu_ps(a + kk);
    for (int j = 0; j < NR; ++j) {
      const __m512 next = _mm512_load_ps(lines + j * ldb + kk + 16);
      acc[j] = _mm512_fmadd_ps(av, _mm512_permutex2var_ps(line[j], join, next), acc[j]);
      line[j] = next;
    }
  }
  const __m512 av = _mm512_loadu_ps(a + kk);
  for (int j = 0; j < NR; ++j) {
    const __m512 next = _mm512_maskz_load_ps(tail, lines + j * ldb + kk + 16);
    acc[j] = _mm512_fmadd_ps(av, _mm512_permutex2var_ps(line[j], join, next), acc[j]);
  }
  for (int j = 0; j < NR; ++j) c[j * ldc] = reduce_lanes16(acc[j]);
}

void gemm_nt_avx512(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m, size_t n,
                    size_t k) noexcept {
  // One row of a (a generation step's products): rows of b as whole lines,
  // when every row starts at the same offset in its line. The eight rows of
  // a tile come from eight runs of consecutive rows, one run a row, so that
  // each is one long forward stream: eight neighbouring rows would be eight
  // short pieces of one stretch, which the prefetchers follow badly.
  if (m == 1 && k >= 16 && k % 16 == 0 && ldb % 16 == 0) {
    const size_t run = n / 8;
    for (size_t r = 0; r < run; ++r) row_tile_lines<8>(a, b + r * ldb, run * ldb, c + r, run, k);
    const size_t j0 = 8 * run;
    if (j0 < n) kTiles[0][n - j0 - 1](a, lda, b + j0 * ldb, ldb, c + j0, ldc, k);
    return;
  }
  // 4 x 6 tiles keep 24 accumulators + 6 loaded rows of b in the 32 registers;
  // fewer rows of a leave room for 8 rows of b (matrix-vector products).
  const size_t mr_main = 4;
  const size_t nr_main = m >= 4 ? 6 : 8;
  for (size_t j0 = 0; j0 < n; j0 += nr_main) {
    const size_t nr = n - j0 < nr_main ? n - j0 : nr_main;
    for (size_t i0 = 0; i0 < m; i0 += mr_main) {
      const size_t mr = m - i0 < mr_main ? m - i0 : mr_main;
      kTiles[mr - 1][nr - 1](a + i0 * lda, lda, b + j0 * ldb, ldb, c + i0 * ldc + j0, ldc, k);
    }
  }
}


void exp_shifted_avx512(float* x, size_t n, float m) noexcept {
  const __m512 mv = _mm512_set1_ps(m);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(x + i, exp_neg(_mm512_sub_ps(_mm512_loadu_ps(x + i), mv)));
  if (i < n) {
    const __mmask16 k = tail_mask(n - i);
    _mm512_mask_storeu_ps(x + i, k, exp_neg(_mm512_sub_ps(_mm512_maskz_loadu_ps(k, x + i), mv)));
  }
}

}  // namespace

const Kernels kKernelsAvx512{"avx512",           dot_avx512,        sum_avx512,        gemm_nt_avx512,
                             exp_shifted_avx512, conv_lanes_avx512, gemm_tn_seq_avx512, overlap_add_avx512,
                             elu_avx512, exp_avx512};

}  // namespace tensor::detail

VTTS_TARGET_END()
