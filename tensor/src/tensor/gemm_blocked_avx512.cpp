// AVX-512 kernels of the blocked products (detail/gemm_blocked.hpp): one
// 16-lane register per output, lane l of the register being lane l of the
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

#include "tensor/detail/gemm_blocked.hpp"

namespace tensor::detail {
namespace {

constexpr size_t NR = kBlockedCols;

// reduce_lanes's tree: s[l] + s[l + 8], then + 4, + 2, + 1.
inline float hsum(__m512 v) {
  const __m256 t8 = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  const __m128 t4 = _mm_add_ps(_mm256_castps256_ps128(t8), _mm256_extractf128_ps(t8, 1));
  const __m128 t2 = _mm_add_ps(t4, _mm_movehl_ps(t4, t4));
  return _mm_cvtss_f32(_mm_add_ss(t2, _mm_movehdup_ps(t2)));
}

inline __mmask16 lanes_below(size_t rem) { return rem >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << rem) - 1u); }

void pack_avx512(const float* b, size_t ldb, size_t nr, size_t p0, size_t q_len, size_t k, float* panel) noexcept {
  for (size_t q = 0; q < q_len; ++q) {
    const size_t p = p0 + 16 * q;
    const __mmask16 m = lanes_below(k - p);
    for (size_t j = 0; j < NR; ++j) {
      const __m512 v = j < nr ? _mm512_maskz_loadu_ps(m, b + j * ldb + p) : _mm512_setzero_ps();
      _mm512_store_ps(panel + (q * NR + j) * 16, v);
    }
  }
}

template <size_t MR>
void tile(const float* a, size_t lda, size_t p0, size_t q_len, size_t k, const float* panel, float* part,
          bool first, bool last, float* c, size_t ldc, size_t nr) {
  __m512 acc[MR][NR];
  for (size_t i = 0; i < MR; ++i)
    for (size_t j = 0; j < NR; ++j)
      acc[i][j] = first ? _mm512_setzero_ps() : _mm512_load_ps(part + (i * NR + j) * 16);
  // Whole lane steps; the last step of the rows may be partial (zeros past k,
  // as the plain kernel's masked loads).
  const size_t q_full = p0 + 16 * q_len <= k ? q_len : q_len - 1;
  const float* ap = a + p0;
  for (size_t q = 0; q < q_full; ++q) {
    // Each activation vector serves a whole row of outputs and each panel
    // vector a whole column: 4 + 6 loads for 24 multiply-adds.
    __m512 av[MR];
    for (size_t i = 0; i < MR; ++i) av[i] = _mm512_loadu_ps(ap + i * lda + 16 * q);
    const float* bq = panel + q * NR * 16;
    for (size_t j = 0; j < NR; ++j) {
      __m512 bv = _mm512_load_ps(bq + j * 16);
      // Held in a register: the compiler would otherwise fold the load into
      // each of the four multiply-adds, 28 loads a step where 10 do.
      __asm__("" : "+v"(bv));
      for (size_t i = 0; i < MR; ++i) acc[i][j] = _mm512_fmadd_ps(av[i], bv, acc[i][j]);
    }
  }
  if (q_full < q_len) {
    const __mmask16 m = lanes_below(k - (p0 + 16 * q_full));
    __m512 av[MR];
    for (size_t i = 0; i < MR; ++i) av[i] = _mm512_maskz_loadu_ps(m, ap + i * lda + 16 * q_full);
    const float* bq = panel + q_full * NR * 16;
    for (size_t j = 0; j < NR; ++j) {
      const __m512 bv = _mm512_load_ps(bq + j * 16);
      for (size_t i = 0; i < MR; ++i) acc[i][j] = _mm512_fmadd_ps(av[i], bv, acc[i][j]);
    }
  }
  if (last) {
    for (size_t i = 0; i < MR; ++i)
      for (size_t j = 0; j < NR; ++j)
        if (j < nr) c[i * ldc + j] = hsum(acc[i][j]);
  } else {
    for (size_t i = 0; i < MR; ++i)
      for (size_t j = 0; j < NR; ++j) _mm512_store_ps(part + (i * NR + j) * 16, acc[i][j]);
  }
}

void tile_avx512(const float* a, size_t lda, size_t mr, size_t p0, size_t q_len, size_t k, const float* panel,
                 float* part, bool first, bool last, float* c, size_t ldc, size_t nr) noexcept {
  switch (mr) {
    case 4: return tile<4>(a, lda, p0, q_len, k, panel, part, first, last, c, ldc, nr);
    case 3: return tile<3>(a, lda, p0, q_len, k, panel, part, first, last, c, ldc, nr);
    case 2: return tile<2>(a, lda, p0, q_len, k, panel, part, first, last, c, ldc, nr);
    default: return tile<1>(a, lda, p0, q_len, k, panel, part, first, last, c, ldc, nr);
  }
}

}  // namespace

const BlockedKernels kBlockedKernelsAvx512{pack_avx512, tile_avx512};

}  // namespace tensor::detail

VTTS_TARGET_END()
