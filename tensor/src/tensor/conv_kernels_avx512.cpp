// AVX-512 variant of the convolution kernels (see detail/conv_kernels.hpp).
#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX512)

#include <immintrin.h>

#include "tensor/detail/conv_tiles.hpp"

namespace tensor::detail {
namespace {

// 32 registers: 24 accumulators, the loaded vectors and a broadcast. Lanes
// tiles two vectors wide (12 x 2) where the rows allow: measured in the
// first-level cache, 0.5-0.9 of the FMA peak against 0.45-0.63 for 4 x 6,
// whose six loads of unaligned input a term kept the multiply-adds waiting.
// Up to six wide for fewer rows, so that a tile still has its accumulators.
struct Avx512 {
  using V = __m512;
  using Mask = __mmask16;
  static constexpr size_t kWidth = 16;
  static constexpr size_t kAcc = 24;
  static constexpr size_t kLanesCols = 6;
  static constexpr size_t kLanesColsTall = 2;
  static constexpr size_t kSeqRows = 8;
  static constexpr size_t kSeqCols = 3;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static V load_mask(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static V bcast(const float* p) { return _mm512_set1_ps(*p); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static void store_mask(float* p, V v, Mask m) { _mm512_mask_storeu_ps(p, m, v); }
  static void prefetch(const float* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }
  static Mask mask(size_t n) { return static_cast<Mask>((1u << n) - 1u); }
};

}  // namespace

void conv_lanes_avx512(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                       size_t ldc, size_t m, size_t n) noexcept {
  conv_tiles::conv_lanes<Avx512>(a, row, x, off, bias, c, ldc, m, n);
}

void gemm_tn_seq_avx512(const float* a, size_t lda, const float* b, float* c, size_t ldc, size_t m, size_t n,
                        size_t k) noexcept {
  conv_tiles::gemm_tn_seq<Avx512>(a, lda, b, c, ldc, m, n, k);
}

// Keeps the samples that later frames still reach in one register per
// channel: each frame reads the samples it reaches first, adds its taps,
// stores the `stride` samples now complete and shifts the rest down. Every
// sample is loaded and stored once, never reloaded while a store to it is
// pending; eight channels at a time hide the chain's latency (four left the
// codec's last upsampling 3-4% slower).
void overlap_add_avx512(const float* c, size_t ldc, size_t frames, size_t k, size_t stride, float* out,
                        size_t channels, size_t ldo) noexcept {
  if (k > 16 || stride >= k) {
    overlap_add_ref(c, ldc, frames, k, stride, out, channels, ldo);
    return;
  }
  const __mmask16 taps = static_cast<__mmask16>((1u << k) - 1u);
  const __mmask16 done = static_cast<__mmask16>((1u << stride) - 1u);
  const __mmask16 pending = static_cast<__mmask16>((1u << (k - stride)) - 1u);
  const __mmask16 fresh = static_cast<__mmask16>(taps & ~pending);
  // Lanes past 15 come from the zero vector.
  const __m512i shift = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                         _mm512_set1_epi32(static_cast<int>(stride)));
  constexpr size_t kGroup = 8;
  size_t q0 = 0;
  for (; q0 + kGroup <= channels; q0 += kGroup) {
    __m512 w[kGroup];
    for (size_t q = 0; q < kGroup; ++q) w[q] = _mm512_maskz_loadu_ps(pending, out + (q0 + q) * ldo);
    for (size_t f = 0; f < frames; ++f) {
      for (size_t q = 0; q < kGroup; ++q) {
        float* d = out + (q0 + q) * ldo + f * stride;
        w[q] = _mm512_mask_loadu_ps(w[q], fresh, d);
        w[q] = _mm512_add_ps(w[q], _mm512_maskz_loadu_ps(taps, c + f * ldc + (q0 + q) * k));
        _mm512_mask_storeu_ps(d, done, w[q]);
        w[q] = _mm512_permutex2var_ps(w[q], shift, _mm512_setzero_ps());
      }
    }
    for (size_t q = 0; q < kGroup; ++q) _mm512_mask_storeu_ps(out + (q0 + q) * ldo + frames * stride, pending, w[q]);
  }
  for (; q0 < channels; ++q0) {
    __m512 w = _mm512_maskz_loadu_ps(pending, out + q0 * ldo);
    for (size_t f = 0; f < frames; ++f) {
      float* d = out + q0 * ldo + f * stride;
      w = _mm512_mask_loadu_ps(w, fresh, d);
      w = _mm512_add_ps(w, _mm512_maskz_loadu_ps(taps, c + f * ldc + q0 * k));
      _mm512_mask_storeu_ps(d, done, w);
      w = _mm512_permutex2var_ps(w, shift, _mm512_setzero_ps());
    }
    _mm512_mask_storeu_ps(out + q0 * ldo + frames * stride, pending, w);
  }
}

}  // namespace tensor::detail

VTTS_TARGET_END()
