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
#include "tensor/quant/detail/avx2_simd.hpp"
#include "tensor/quant/detail/block32_simd.hpp"

namespace tensor::quant::detail::x86 {
namespace {

// Each family's exact block sum as eight int32 partial sums.
struct SumsQ8_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ8_0), a_bytes = sizeof(BlockQ8_0);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    return dot_i8_pairs(loadu256(w + 2), loadu256(a + 2));
  }
};

struct SumsQ8_1 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ8_1), a_bytes = sizeof(BlockQ8_1);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    return dot_i8_pairs(loadu256(w + 4), loadu256(a + 4));
  }
};

struct SumsQ4_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ4_0), a_bytes = sizeof(BlockQ8_0);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    const __m256i q = _mm256_sub_epi8(nibbles_32(w + 2), _mm256_set1_epi8(8));
    return dot_i8_pairs(q, loadu256(a + 2));
  }
};

struct SumsQ4_1 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ4_1), a_bytes = sizeof(BlockQ8_1);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    return dot_u8_pairs(nibbles_32(w + 4), loadu256(a + 4));
  }
};

struct SumsQ5_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ5_0), a_bytes = sizeof(BlockQ8_0);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    // q - 16: a clear fifth bit makes the nibble negative (nibble | 0xF0).
    const __m256i high = _mm256_andnot_si256(bits_32(w + 2), _mm256_set1_epi8(static_cast<char>(0xF0)));
    const __m256i q = _mm256_or_si256(nibbles_32(w + 6), high);
    return dot_i8_pairs(q, loadu256(a + 2));
  }
};

struct SumsQ5_1 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ5_1), a_bytes = sizeof(BlockQ8_1);
  static __m256i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    const __m256i high = _mm256_and_si256(bits_32(w + 4), _mm256_set1_epi8(0x10));
    const __m256i q = _mm256_or_si256(nibbles_32(w + 8), high);
    return dot_u8_pairs(q, loadu256(a + 4));
  }
};

// Sums of up to eight blocks of one family.
template <class Block>
struct Eight {
  [[gnu::always_inline]] static inline __m256i eight(const std::uint8_t* wb, const std::uint8_t* ab,
                                                     std::size_t m) noexcept {
    __m256i s[8];
    for (std::size_t k = 0; k < 8; ++k) {
      s[k] = k < m ? Block::sums(wb + k * Block::w_bytes, ab + k * Block::a_bytes) : _mm256_setzero_si256();
    }
    return hsum8_epi32(s);
  }
};

}  // namespace

float dot_q8_0_avx2(const void* w, const void* a, std::size_t n) noexcept {
  return dot32<TermsQ8_0, Eight<SumsQ8_0>>(w, a, n);
}
void dot_rows_q8_0_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                       float* y) noexcept {
  dot32_rows<TermsQ8_0, Eight<SumsQ8_0>>(w, row_bytes, rows, a, n, y);
}
float dot_q8_1_avx2(const void* w, const void* a, std::size_t n) noexcept {
  return dot32<TermsQ8_1, Eight<SumsQ8_1>>(w, a, n);
}
void dot_rows_q8_1_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                       float* y) noexcept {
  dot32_rows<TermsQ8_1, Eight<SumsQ8_1>>(w, row_bytes, rows, a, n, y);
}
float dot_q4_0_avx2(const void* w, const void* a, std::size_t n) noexcept {
  return dot32<TermsQ4_0, Eight<SumsQ4_0>>(w, a, n);
}
void dot_rows_q4_0_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                       float* y) noexcept {
  dot32_rows<TermsQ4_0, Eight<SumsQ4_0>>(w, row_bytes, rows, a, n, y);
}
float dot_q4_1_avx2(const void* w, const void* a, std::size_t n) noexcept {
  return dot32<TermsQ4_1, Eight<SumsQ4_1>>(w, a, n);
}
void dot_rows_q4_1_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                       float* y) noexcept {
  dot32_rows<TermsQ4_1, Eight<SumsQ4_1>>(w, row_bytes, rows, a, n, y);
}
float dot_q5_0_avx2(const void* w, const void* a, std::size_t n) noexcept {
  return dot32<TermsQ5_0, Eight<SumsQ5_0>>(w, a, n);
}
void dot_rows_q5_0_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                       float* y) noexcept {
  dot32_rows<TermsQ5_0, Eight<SumsQ5_0>>(w, row_bytes, rows, a, n, y);
}
float dot_q5_1_avx2(const void* w, const void* a, std::size_t n) noexcept {
  return dot32<TermsQ5_1, Eight<SumsQ5_1>>(w, a, n);
}
void dot_rows_q5_1_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                       float* y) noexcept {
  dot32_rows<TermsQ5_1, Eight<SumsQ5_1>>(w, row_bytes, rows, a, n, y);
}

}  // namespace tensor::quant::detail::x86

#pragma GCC pop_options
#endif
