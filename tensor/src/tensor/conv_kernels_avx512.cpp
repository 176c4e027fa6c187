// AVX-512 variant of the convolution kernels (see detail/conv_kernels.hpp).
#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_AVX512)

#include <immintrin.h>

#include <cstdint>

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
  static constexpr bool kSplatRows = true;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static V load_mask(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static V bcast(const float* p) { return _mm512_set1_ps(*p); }
  static V bcast4(const float* p) { return _mm512_broadcast_f32x4(_mm_loadu_ps(p)); }
  static V splat(V v, size_t k) {  // k a constant once unrolled
    switch (k) {
      case 0: return _mm512_permute_ps(v, 0x00);
      case 1: return _mm512_permute_ps(v, 0x55);
      case 2: return _mm512_permute_ps(v, 0xaa);
      default: return _mm512_permute_ps(v, 0xff);
    }
  }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static void store_mask(float* p, V v, Mask m) { _mm512_mask_storeu_ps(p, m, v); }
  static void prefetch(const float* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }
  static void prefetch_l2(const float* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T1); }
  static Mask mask(size_t n) { return static_cast<Mask>((1u << n) - 1u); }
};

// One output row whose terms are K taps of each input channel in turn, the
// channel rows a multiple of 16 floats apart (the codec's output convolution:
// 64 channels, 3 taps, one output, over a frame's chunk in place). The
// general tile loads every term's input vectors anew, unaligned, so that all
// but one tap in K read two cache lines a vector; here each channel's input
// is two aligned loads a vector of outputs, and its taps are shifts of them
// (that convolution's 1920 outputs on one thread: 0.57x the time, on two
// 0.80x). Term p = ic K + k still goes to lane
// p mod 16 (one accumulator per lane, fed in increasing p from +0), and the
// lanes meet in reduce_lanes's tree: the bits of lanes_tile.
inline constexpr size_t kRowTapsMax = 8;
inline constexpr size_t kRowTermsMax = 1024;  // weights copied to the stack

// Lanes i of the aligned vector whose lane 0 is input position pos with
// 0 <= pos + i < len.
__mmask16 lanes_within(int64_t pos, int64_t len) {
  const int64_t lo = std::max<int64_t>(0, -pos), hi = std::min<int64_t>(16, len - pos);
  if (hi <= lo) return 0;
  return static_cast<__mmask16>(((1u << hi) - 1u) & ~((1u << lo) - 1u));
}

// Lanes k.. of a followed by lanes ..k - 1 of b: the input k positions on
// (k < kRowTapsMax). The shift is an immediate: with the tap loop unrolled
// the switch folds away.
__attribute__((always_inline)) inline __m512i shifted(__m512i a, __m512i b, size_t k) {
  static_assert(kRowTapsMax <= 8, "one case a tap");
  switch (k) {
    case 1: return _mm512_alignr_epi32(b, a, 1);
    case 2: return _mm512_alignr_epi32(b, a, 2);
    case 3: return _mm512_alignr_epi32(b, a, 3);
    case 4: return _mm512_alignr_epi32(b, a, 4);
    case 5: return _mm512_alignr_epi32(b, a, 5);
    case 6: return _mm512_alignr_epi32(b, a, 6);
    case 7: return _mm512_alignr_epi32(b, a, 7);
    default: return a;
  }
}

// c[j] = sum over ic < cin, k < K of w[ic K + k] * x[ic chan + k + j] in the
// lane order, j < n; chan % 16 == 0.
template <size_t K>
void taps_row(const float* w, size_t cin, const float* x, int64_t chan, const float* bias, float* c, size_t n) {
  // Outputs and inputs are indexed from the aligned line x starts in, so the
  // same shifts serve every channel; lanes outside the row are masked.
  const auto m0 = static_cast<int64_t>(reinterpret_cast<uintptr_t>(x) / sizeof(float) % 16);
  const auto xa = reinterpret_cast<uintptr_t>(x) - static_cast<uintptr_t>(m0) * sizeof(float);
  const auto ca = reinterpret_cast<uintptr_t>(c) - static_cast<uintptr_t>(m0) * sizeof(float);
  const int64_t in_len = static_cast<int64_t>(n + K - 1);
  const size_t vectors = (static_cast<size_t>(m0) + n + 15) / 16;
  for (size_t v = 0; v < vectors; ++v) {
    const int64_t pos = static_cast<int64_t>(16 * v) - m0;
    const __mmask16 ma = lanes_within(pos, in_len), mb = lanes_within(pos + 16, in_len);
    __m512 acc[16];
#pragma GCC unroll 16
    for (size_t l = 0; l < 16; ++l) acc[l] = _mm512_setzero_ps();
    // Sixteen channels are 16 K terms: lane (i K + k) % 16 for channel
    // ic0 + i, whatever ic0.
    auto channels = [&]<bool Partial>(size_t ic0) __attribute__((always_inline)) {
#pragma GCC unroll 16
      for (size_t i = 0; i < 16; ++i) {
        if (Partial && ic0 + i >= cin) break;
        const auto* r = reinterpret_cast<const float*>(
            xa + static_cast<uintptr_t>((static_cast<int64_t>(ic0 + i) * chan + static_cast<int64_t>(16 * v)) *
                                        static_cast<int64_t>(sizeof(float))));
        const __m512i a = _mm512_castps_si512(_mm512_maskz_load_ps(ma, r));
        const __m512i b = _mm512_castps_si512(_mm512_maskz_load_ps(mb, r + 16));
        // The channel's line four vectors on, one a row and vector: the rows
        // are as many streams (faster in 5 of 6 paired runs).
        _mm_prefetch(reinterpret_cast<const char*>(r + 64), _MM_HINT_T0);
        const float* wi = w + (ic0 + i) * K;
#pragma GCC unroll 16
        for (size_t k = 0; k < K; ++k) {
          const __m512 xk = _mm512_castsi512_ps(shifted(a, b, k));
          __m512& s = acc[(i * K + k) % 16];
          s = _mm512_fmadd_ps(_mm512_set1_ps(wi[k]), xk, s);
        }
      }
    };
    size_t ic0 = 0;
    for (; ic0 + 16 <= cin; ic0 += 16) channels.template operator()<false>(ic0);
    if (ic0 < cin) channels.template operator()<true>(ic0);
    // reduce_lanes's tree, the earlier lanes' sum first.
#pragma GCC unroll 8
    for (size_t l = 0; l < 8; ++l) acc[l] = _mm512_add_ps(acc[l], acc[l + 8]);
#pragma GCC unroll 4
    for (size_t l = 0; l < 4; ++l) acc[l] = _mm512_add_ps(acc[l], acc[l + 4]);
#pragma GCC unroll 2
    for (size_t l = 0; l < 2; ++l) acc[l] = _mm512_add_ps(acc[l], acc[l + 2]);
    __m512 r = _mm512_add_ps(acc[0], acc[1]);
    if (bias) r = _mm512_add_ps(r, _mm512_set1_ps(*bias));
    auto* out = reinterpret_cast<float*>(ca + 16 * v * sizeof(float));
    _mm512_mask_storeu_ps(out, lanes_within(pos, static_cast<int64_t>(n)), r);
  }
}

using TapsRowFn = void (*)(const float*, size_t, const float*, int64_t, const float*, float*, size_t);

template <size_t... K>
constexpr std::array<TapsRowFn, sizeof...(K)> taps_row_table(std::index_sequence<K...>) {
  return {&taps_row<K + 1>...};
}

// taps_row for one row of `row` terms when off has its form
// (off[slot(p)] = off0 + (p / K) chan + p % K, chan % 16 == 0); false otherwise.
bool try_taps_row(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                  size_t n) {
  static constexpr auto kRows = taps_row_table(std::make_index_sequence<kRowTapsMax>{});
  if (row > kRowTermsMax) return false;
  auto at = [off, q = conv_lane_len(row)](size_t p) { return off[(p % 16) * q + p / 16]; };
  const int64_t o0 = at(0);
  size_t k = 1;
  while (k < row && at(k) == o0 + static_cast<int64_t>(k)) ++k;
  if (k > kRowTapsMax || row % k != 0) return false;
  const int64_t chan = k < row ? at(k) - o0 : 0;
  if (chan % 16 != 0) return false;
  float w[kRowTermsMax];
  const size_t q = conv_lane_len(row);
  for (size_t p = 0, tap = 0, start = 0; p < row; ++p) {
    const size_t slot = (p % 16) * q + p / 16;
    if (off[slot] != o0 + static_cast<int64_t>(start) * chan + static_cast<int64_t>(tap)) return false;
    w[p] = a[slot * kConvRowBlock];
    if (++tap == k) {
      tap = 0;
      ++start;
    }
  }
  kRows[k - 1](w, row / k, x + o0, chan, bias, c, n);
  return true;
}

}  // namespace

void conv_lanes_avx512(const float* a, size_t row, const float* x, const int64_t* off, const float* bias, float* c,
                       size_t ldc, size_t m, size_t n) noexcept {
  if (m == 1 && n > 0 && try_taps_row(a, row, x, off, bias, c, n)) return;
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
