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
struct TermsQ8_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ8_0), a_bytes = sizeof(BlockQ8_0);
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    return _mm256_mul_ps(s, _mm256_mul_ps(load_halves8(w, w_bytes, m), load_halves8(a, a_bytes, m)));
  }
};

struct TermsQ8_1 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ8_1), a_bytes = sizeof(BlockQ8_1);
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    return _mm256_mul_ps(s, _mm256_mul_ps(load_halves8(w, w_bytes, m), load_halves8(a, a_bytes, m)));
  }
};

struct TermsQ4_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ4_0), a_bytes = sizeof(BlockQ8_0);
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    return _mm256_mul_ps(_mm256_mul_ps(s, load_halves8(w, w_bytes, m)), load_halves8(a, a_bytes, m));
  }
};

struct TermsQ5_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ5_0), a_bytes = sizeof(BlockQ8_0);
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    return _mm256_mul_ps(_mm256_mul_ps(load_halves8(w, w_bytes, m), load_halves8(a, a_bytes, m)), s);
  }
};

// Q4_1 and Q5_1: d at offset 0 and m at offset 2 of the weight block, d and s
// at 0 and 2 of the Q8_1 block.
template <std::size_t WBytes>
struct TermsOffset {
  static constexpr std::size_t w_bytes = WBytes, a_bytes = sizeof(BlockQ8_1);
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    const __m256 dd = _mm256_mul_ps(load_halves8(w, w_bytes, m), load_halves8(a, a_bytes, m));
    const __m256 ms = _mm256_mul_ps(load_halves8(w + 2, w_bytes, m), load_halves8(a + 2, a_bytes, m));
    return _mm256_add_ps(_mm256_mul_ps(dd, s), ms);
  }
};
using TermsQ4_1 = TermsOffset<sizeof(BlockQ4_1)>;
using TermsQ5_1 = TermsOffset<sizeof(BlockQ5_1)>;

// Eight blocks at a time: sums8(w, a, m) gives the exact integer sums of m <= 8
// blocks, their f32 terms form one vector, and the terms are added to the
// running sum one block after the other.
template <class Terms, class Sums8>
float dot32(const void* wv, const void* av, std::size_t n, Sums8 sums8) noexcept {
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const std::size_t nb = n / 32;
  float acc = 0.0f;
  alignas(32) float t[8];
  for (std::size_t ib = 0; ib < nb; ib += 8) {
    const std::size_t m = nb - ib < 8 ? nb - ib : 8;
    const std::uint8_t* wb = w + ib * Terms::w_bytes;
    const std::uint8_t* ab = a + ib * Terms::a_bytes;
    _mm256_store_ps(t, Terms::terms(_mm256_cvtepi32_ps(sums8(wb, ab, m)), wb, ab, m));
    for (std::size_t k = 0; k < m; ++k) acc = acc + t[k];
  }
  return acc;
}

}  // namespace
}  // namespace tensor::quant::detail::x86
