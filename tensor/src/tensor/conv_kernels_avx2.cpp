// AVX2 + FMA variant of the convolution kernels (see detail/conv_kernels.hpp).
#include "tensor/detail/target.hpp"
// The code up to VTTS_TARGET_END is built for the AVX2 target.
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX2)

#include <immintrin.h>

#include "tensor/detail/conv_tiles.hpp"

namespace tensor::detail {
namespace {

// 16 registers: 12 accumulators, the loaded vectors and a broadcast.
struct Avx2 {
  using V = __m256;
  using Mask = __m256i;
  static constexpr size_t kWidth = 8;
  static constexpr size_t kAcc = 12;
  // These shape constants are read by the conv_tiles templates.
  static constexpr size_t kLanesCols = 3;
  static constexpr size_t kLanesColsTall = 3;
  static constexpr size_t kSeqRows = 6;
  static constexpr size_t kSeqCols = 2;
  // Avx2 defines neither splat nor bcast4, which Avx512 has along with a true setting.
  static constexpr bool kSplatRows = false;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  // Lanes whose mask is clear read as zero and touch no memory.
  static V load_mask(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
  static V bcast(const float* p) { return _mm256_broadcast_ss(p); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static void store_mask(float* p, V v, Mask m) { _mm256_maskstore_ps(p, m, v); }
  static void prefetch(const float* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }
  // T0 fetches into every cache level, T1 into the second level and beyond.
  static void prefetch_l2(const float* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T1); }
  static Mask mask(size_t n) {
    // Lane i is all ones exactly when i < n: n = 3 sets lanes 0 to 2, and n >= 8 sets all of them.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
};

}  // namespace

// Unlike the AVX-512 variant, this has no single-row taps path and always goes to the general
// tile.
void conv_lanes_avx2(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                     size_t ldc, size_t m, size_t n) noexcept {
  conv_tiles::conv_lanes<Avx2>(a, row, x, off, bias, c, ldc, m, n);
}

void gemm_tn_seq_avx2(const float* a, size_t lda, const float* b, float* c, size_t ldc, size_t m, size_t n,
                      size_t k) noexcept {
  conv_tiles::gemm_tn_seq<Avx2>(a, lda, b, c, ldc, m, n, k);
}

}  // namespace tensor::detail

VTTS_TARGET_END()
