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
  static void prefetch_l2(const float* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T1); }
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
// channel: each frame adds its taps, stores the `stride` samples now complete
// (with their bias) and shifts the rest down; the lanes a frame reaches first
// are +0 by then (zeros shift in), so nothing is read but the head and the
// taps, and no output has to be cleared first. Eight channels at a time hide
// the chain's latency (four left the codec's last upsampling 3-4% slower).
void overlap_add_avx512(const float* c, size_t ldc, size_t frames, size_t k, size_t stride, const float* head,
                        size_t ldh, const float* bias, float* out, size_t ldo, float* tail, size_t ldt,
                        size_t channels) noexcept {
  if (k > 16 || stride >= k) {
    overlap_add_ref(c, ldc, frames, k, stride, head, ldh, bias, out, ldo, tail, ldt, channels);
    return;
  }
  const __mmask16 taps = static_cast<__mmask16>((1u << k) - 1u);
  const __mmask16 done = static_cast<__mmask16>((1u << stride) - 1u);
  const __mmask16 pending = static_cast<__mmask16>((1u << (k - stride)) - 1u);
  // Lanes past 15 come from the zero vector.
  const __m512i shift = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                         _mm512_set1_epi32(static_cast<int>(stride)));
  constexpr size_t kWriteAhead = 64;
  auto run = [&]<size_t G>(size_t q0) {
    __m512 w[G], b[G];
#pragma GCC unroll 8
    for (size_t q = 0; q < G; ++q) {
      w[q] = _mm512_maskz_loadu_ps(pending, head + (q0 + q) * ldh);
      if (bias) b[q] = _mm512_set1_ps(bias[q0 + q]);
    }
    for (size_t f = 0; f < frames; ++f) {
      // The outputs are usually cold: fetch each channel's line for writing
      // a few lines ahead as the samples reach a new one (the stores alone,
      // a few samples a frame on eight rows at once, missed on every line).
      if (((f * stride + kWriteAhead) & 15) < stride)
#pragma GCC unroll 8
        for (size_t q = 0; q < G; ++q) __builtin_prefetch(out + (q0 + q) * ldo + f * stride + kWriteAhead, 1, 3);
#pragma GCC unroll 8
      for (size_t q = 0; q < G; ++q) {
        float* d = out + (q0 + q) * ldo + f * stride;
        w[q] = _mm512_add_ps(w[q], _mm512_maskz_loadu_ps(taps, c + f * ldc + (q0 + q) * k));
        _mm512_mask_storeu_ps(d, done, bias ? _mm512_add_ps(w[q], b[q]) : w[q]);
        w[q] = _mm512_permutex2var_ps(w[q], shift, _mm512_setzero_ps());
      }
    }
#pragma GCC unroll 8
    for (size_t q = 0; q < G; ++q) _mm512_mask_storeu_ps(tail + (q0 + q) * ldt, pending, w[q]);
  };
  constexpr size_t kGroup = 8;
  size_t q0 = 0;
  for (; q0 + kGroup <= channels; q0 += kGroup) run.template operator()<kGroup>(q0);
  for (; q0 < channels; ++q0) run.template operator()<1>(q0);
}

}  // namespace tensor::detail

VTTS_TARGET_END()
