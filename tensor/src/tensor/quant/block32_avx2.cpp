// AVX2 dot products of the 32-element block types. Each block's integer sum
// is exact; the f32 part is evaluated per block in the published order (one
// vector operation covers eight blocks, the running sum stays one scalar), so
// the results equal the scalar reference bit for bit.
#include "tensor/quant/detail/x86.hpp"

#if VTTS_QUANT_X86
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tensor/quant/block32.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,bmi2")
#include "tensor/quant/detail/x86_simd.hpp"

namespace tensor::quant::detail::x86 {
namespace {

// Field offsets of the blocks, and how each family forms its block sum and
// its per-block f32 term from the block sums of eight blocks.
struct Q8_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ8_0), a_bytes = sizeof(BlockQ8_0);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    return dot_i8_pairs(loadu256(w + 2), loadu256(a + 2));
  }
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    return _mm256_mul_ps(s, _mm256_mul_ps(load_halves8(w, w_bytes, m), load_halves8(a, a_bytes, m)));
  }
};

struct Q8_1 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ8_1), a_bytes = sizeof(BlockQ8_1);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    return dot_i8_pairs(loadu256(w + 4), loadu256(a + 4));
  }
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    return _mm256_mul_ps(s, _mm256_mul_ps(load_halves8(w, w_bytes, m), load_halves8(a, a_bytes, m)));
  }
};

struct Q4_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ4_0), a_bytes = sizeof(BlockQ8_0);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    const __m256i q = _mm256_sub_epi8(nibbles_32(w + 2), _mm256_set1_epi8(8));
    return dot_i8_pairs(q, loadu256(a + 2));
  }
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    return _mm256_mul_ps(_mm256_mul_ps(s, load_halves8(w, w_bytes, m)), load_halves8(a, a_bytes, m));
  }
};

struct Q4_1 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ4_1), a_bytes = sizeof(BlockQ8_1);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    return dot_u8_pairs(nibbles_32(w + 4), loadu256(a + 4));
  }
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    const __m256 dd = _mm256_mul_ps(load_halves8(w, w_bytes, m), load_halves8(a, a_bytes, m));
    const __m256 ms = _mm256_mul_ps(load_halves8(w + 2, w_bytes, m), load_halves8(a + 2, a_bytes, m));
    return _mm256_add_ps(_mm256_mul_ps(dd, s), ms);
  }
};

struct Q5_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ5_0), a_bytes = sizeof(BlockQ8_0);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    // q - 16: a clear fifth bit makes the nibble negative (nibble | 0xF0).
    const __m256i high = _mm256_andnot_si256(bits_32(w + 2), _mm256_set1_epi8(static_cast<char>(0xF0)));
    const __m256i q = _mm256_or_si256(nibbles_32(w + 6), high);
    return dot_i8_pairs(q, loadu256(a + 2));
  }
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    return _mm256_mul_ps(_mm256_mul_ps(load_halves8(w, w_bytes, m), load_halves8(a, a_bytes, m)), s);
  }
};

struct Q5_1 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ5_1), a_bytes = sizeof(BlockQ8_1);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    const __m256i high = _mm256_and_si256(bits_32(w + 4), _mm256_set1_epi8(0x10));
    const __m256i q = _mm256_or_si256(nibbles_32(w + 8), high);
    return dot_u8_pairs(q, loadu256(a + 4));
  }
  static __m256 terms(__m256 s, const std::uint8_t* w, const std::uint8_t* a, std::size_t m) noexcept {
    const __m256 dd = _mm256_mul_ps(load_halves8(w, w_bytes, m), load_halves8(a, a_bytes, m));
    const __m256 ms = _mm256_mul_ps(load_halves8(w + 2, w_bytes, m), load_halves8(a + 2, a_bytes, m));
    return _mm256_add_ps(_mm256_mul_ps(dd, s), ms);
  }
};

// Eight blocks at a time: exact block sums, their f32 terms as one vector,
// then the terms added to the running sum one block after the other.
template <class F>
float dot32(const void* wv, const void* av, std::size_t n) noexcept {
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const std::size_t nb = n / 32;
  float acc = 0.0f;
  alignas(32) float t[8];
  for (std::size_t ib = 0; ib < nb; ib += 8) {
    const std::size_t m = nb - ib < 8 ? nb - ib : 8;
    const std::uint8_t* wb = w + ib * F::w_bytes;
    const std::uint8_t* ab = a + ib * F::a_bytes;
    __m256i s[8];
    if (m == 8) {
      for (std::size_t k = 0; k < 8; ++k) s[k] = F::sums(wb + k * F::w_bytes, ab + k * F::a_bytes);
    } else {
      for (std::size_t k = 0; k < 8; ++k) {
        s[k] = k < m ? F::sums(wb + k * F::w_bytes, ab + k * F::a_bytes) : _mm256_setzero_si256();
      }
    }
    _mm256_store_ps(t, F::terms(_mm256_cvtepi32_ps(hsum8_epi32(s)), wb, ab, m));
    for (std::size_t k = 0; k < m; ++k) acc = acc + t[k];
  }
  return acc;
}

}  // namespace

float dot_q8_0_avx2(const void* w, const void* a, std::size_t n) noexcept { return dot32<Q8_0>(w, a, n); }
float dot_q8_1_avx2(const void* w, const void* a, std::size_t n) noexcept { return dot32<Q8_1>(w, a, n); }
float dot_q4_0_avx2(const void* w, const void* a, std::size_t n) noexcept { return dot32<Q4_0>(w, a, n); }
float dot_q4_1_avx2(const void* w, const void* a, std::size_t n) noexcept { return dot32<Q4_1>(w, a, n); }
float dot_q5_0_avx2(const void* w, const void* a, std::size_t n) noexcept { return dot32<Q5_0>(w, a, n); }
float dot_q5_1_avx2(const void* w, const void* a, std::size_t n) noexcept { return dot32<Q5_1>(w, a, n); }

}  // namespace tensor::quant::detail::x86

#pragma GCC pop_options
#endif
