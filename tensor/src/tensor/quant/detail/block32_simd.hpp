#pragma once
// The f32 side of the 32-element dot products, shared by the AVX2 and AVX-512
// files (included after their target pragma, like avx2_simd.hpp): per family
// the block sizes and the per-block term in the published bracketing, and the
// driver that adds the terms block after block. Needs avx2_simd.hpp first.
#include "tensor/quant/block32.hpp"

namespace tensor::quant::detail::x86 {
namespace {

// terms(s, w, a, m): the f32 terms of m <= 8 consecutive blocks from their
// exact integer sums s (lanes >= m unused).
template <std::size_t WBytes, std::size_t ABytes>
struct Fields {
  static constexpr std::size_t w_bytes = WBytes, a_bytes = ABytes;
  static __m256i w(const std::uint8_t* p, std::size_t m) noexcept { return gather_fields8<WBytes>(p, m); }
  static __m256i a(const std::uint8_t* p, std::size_t m) noexcept { return gather_fields8<ABytes>(p, m); }
};

// s * (dw * da)
template <std::size_t WBytes, std::size_t ABytes>
struct TermsScaleLast : Fields<WBytes, ABytes> {
  using F = Fields<WBytes, ABytes>;
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    return _mm256_mul_ps(s, _mm256_mul_ps(first_halves(F::w(w, m)), first_halves(F::a(a, m))));
  }
};
using TermsQ8_0 = TermsScaleLast<sizeof(BlockQ8_0), sizeof(BlockQ8_0)>;
using TermsQ8_1 = TermsScaleLast<sizeof(BlockQ8_1), sizeof(BlockQ8_1)>;

// (s * dw) * da
struct TermsQ4_0 : Fields<sizeof(BlockQ4_0), sizeof(BlockQ8_0)> {
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    return _mm256_mul_ps(_mm256_mul_ps(s, first_halves(Fields::w(w, m))), first_halves(Fields::a(a, m)));
  }
};

// (dw * da) * s
struct TermsQ5_0 : Fields<sizeof(BlockQ5_0), sizeof(BlockQ8_0)> {
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    return _mm256_mul_ps(_mm256_mul_ps(first_halves(Fields::w(w, m)), first_halves(Fields::a(a, m))), s);
  }
};

// Q4_1 and Q5_1: (dw * da) * s + mw * sa, with d and m the two fp16 fields
// of the weight block and d and s those of the Q8_1 block.
template <std::size_t WBytes>
struct TermsOffset : Fields<WBytes, sizeof(BlockQ8_1)> {
  using F = Fields<WBytes, sizeof(BlockQ8_1)>;
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    const __m256i wf = F::w(w, m), af = F::a(a, m);
    const __m256 dd = _mm256_mul_ps(first_halves(wf), first_halves(af));
    const __m256 ms = _mm256_mul_ps(second_halves(wf), second_halves(af));
    return _mm256_add_ps(_mm256_mul_ps(dd, s), ms);
  }
};
using TermsQ4_1 = TermsOffset<sizeof(BlockQ4_1)>;
using TermsQ5_1 = TermsOffset<sizeof(BlockQ5_1)>;

// Eight blocks at a time: Sums::eight(w, a, m) gives the exact integer sums
// of m <= 8 blocks, their f32 terms form one vector, and the terms are added
// to the running sum one block after the other.
template <class Terms, class Sums>
float dot32(const void* wv, const void* av, std::size_t n) noexcept {
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const std::size_t nb = n / 32;
  float acc = 0.0f;
  alignas(32) float t[8];
  std::size_t ib = 0;
  for (; ib + 8 <= nb; ib += 8) {
    const std::uint8_t* wb = w + ib * Terms::w_bytes;
    const std::uint8_t* ab = a + ib * Terms::a_bytes;
    _mm256_store_ps(t, Terms::terms(_mm256_cvtepi32_ps(Sums::eight(wb, ab, 8)), wb, ab, 8));
    for (float v : t) acc = acc + v;
  }
  if (ib < nb) {
    const std::size_t m = nb - ib;
    const std::uint8_t* wb = w + ib * Terms::w_bytes;
    const std::uint8_t* ab = a + ib * Terms::a_bytes;
    _mm256_store_ps(t, Terms::terms(_mm256_cvtepi32_ps(Sums::eight(wb, ab, m)), wb, ab, m));
    for (std::size_t k = 0; k < m; ++k) acc = acc + t[k];
  }
  return acc;
}

// out[k] = (in[0][k], ..., in[7][k]): an 8 x 8 transpose.
inline void transpose8(const __m256 (&in)[8], __m256 (&out)[8]) noexcept {
  const __m256 t0 = _mm256_unpacklo_ps(in[0], in[1]), t1 = _mm256_unpackhi_ps(in[0], in[1]);
  const __m256 t2 = _mm256_unpacklo_ps(in[2], in[3]), t3 = _mm256_unpackhi_ps(in[2], in[3]);
  const __m256 t4 = _mm256_unpacklo_ps(in[4], in[5]), t5 = _mm256_unpackhi_ps(in[4], in[5]);
  const __m256 t6 = _mm256_unpacklo_ps(in[6], in[7]), t7 = _mm256_unpackhi_ps(in[6], in[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  out[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  out[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  out[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  out[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  out[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  out[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  out[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  out[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Eight rows at a time: each row keeps its own running sum (lane r of one
// vector), and block k's terms of the eight rows are added with one vector
// add, so every row sees exactly the additions of dot32 in the same order
// while eight sums advance together. Fewer than eight rows go one by one.
// Rows prefetch the blocks of the rows two groups further on (a distance
// along a short row leaves each new group cold; the AVX-512 kernels' runs of
// rows per lane gave nothing here, whose sums cost more than the reads).
inline constexpr std::size_t prefetch_groups = 2;

template <class Terms, class Sums>
void dot32_rows(const void* wv, std::size_t row_bytes, std::size_t rows, const void* av, std::size_t n,
                float* y) noexcept {
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const std::size_t nb = n / 32;
  std::size_t r0 = 0;
  for (; r0 + 8 <= rows; r0 += 8) {
    const std::uint8_t* wr = w + r0 * row_bytes;
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t ib = 0; ib < nb; ib += 8) {
      const std::size_t m = nb - ib < 8 ? nb - ib : 8;
      const std::uint8_t* ab = a + ib * Terms::a_bytes;
      __m256 t[8];
      for (std::size_t r = 0; r < 8; ++r) {
        const std::uint8_t* wb = wr + r * row_bytes + ib * Terms::w_bytes;
        // Eight rows advancing a few hundred bytes each defeat the hardware
        // prefetcher: fetch each row's next steps ahead.
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(wb) + prefetch_groups * 8 * row_bytes;
        for (std::size_t off = 0; off < 8 * Terms::w_bytes; off += 64) {
          _mm_prefetch(reinterpret_cast<const char*>(at + off), _MM_HINT_T0);
        }
        t[r] = Terms::terms(_mm256_cvtepi32_ps(Sums::eight(wb, ab, m)), wb, ab, m);
      }
      __m256 per_block[8];
      transpose8(t, per_block);
      for (std::size_t k = 0; k < m; ++k) acc = _mm256_add_ps(acc, per_block[k]);
    }
    _mm256_storeu_ps(y + r0, acc);
  }
  for (; r0 < rows; ++r0) y[r0] = dot32<Terms, Sums>(w + r0 * row_bytes, a, n);
}

}  // namespace
}  // namespace tensor::quant::detail::x86
