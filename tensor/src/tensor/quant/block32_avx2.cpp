// AVX2 dot products of the 32-element block types. Each block's integer sum
// is exact; the f32 part is evaluated per block in the published order (one
// vector operation covers eight blocks, the running sum stays one scalar), so
// the results equal the scalar reference bit for bit.
#include "tensor/quant/detail/x86.hpp"

#if VTTS_QUANT_X86
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tensor/half.hpp"
#include "tensor/quant/block32.hpp"

#include "tensor/detail/target.hpp"
VTTS_TARGET_BEGIN(VTTS_TARGET_QUANT_AVX2)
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

// ---- Q8_0 / Q8_1 quantisation (activations of most products) -------------

namespace {

// x * id rounded half away from zero, as roundf: truncate, then step away
// from zero when the (exact) remainder is at least one half.
inline __m256i round_away(__m256 x) noexcept {
  const __m256 t = _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 sign = _mm256_and_ps(x, _mm256_set1_ps(-0.0f));
  const __m256 frac = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(x, t));
  const __m256 step = _mm256_and_ps(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ),
                                    _mm256_or_ps(sign, _mm256_set1_ps(1.0f)));
  return _mm256_cvttps_epi32(_mm256_add_ps(t, step));
}

// One block: d = amax / 127, quants with the unrounded 1 / d; returns d and
// writes the 32 quants, and their sum.
inline float quantize_q8_block(const float* x, std::int8_t* qs, int& sum) noexcept {
  __m256 v[4];
  __m256 amax = _mm256_setzero_ps();
  for (int k = 0; k < 4; ++k) {
    v[k] = _mm256_loadu_ps(x + 8 * k);
    // max(|x|, running) keeps the running value when x is NaN, as the reference does.
    amax = _mm256_max_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), v[k]), amax);
  }
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  const float d = _mm_cvtss_f32(m) / 127.0f;
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  const __m256 vid = _mm256_set1_ps(id);
  __m256i q[4];
  for (int k = 0; k < 4; ++k) q[k] = round_away(_mm256_mul_ps(v[k], vid));
  const __m256i s = _mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
  sum = hsum_epi32(s);
  // int32 -> int8 with the packs' lane interleave undone.
  const __m256i p16a = _mm256_packs_epi32(q[0], q[1]);
  const __m256i p16b = _mm256_packs_epi32(q[2], q[3]);
  const __m256i p8 = _mm256_packs_epi16(p16a, p16b);
  const __m256i ordered = _mm256_permutevar8x32_epi32(p8, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(qs), ordered);
  return d;
}

}  // namespace

void quantize_row_q8_0_avx2(const float* x, void* y, std::size_t n) noexcept {
  auto* out = static_cast<std::uint8_t*>(y);
  for (std::size_t i = 0; i < n / 32; ++i, x += 32, out += sizeof(BlockQ8_0)) {
    BlockQ8_0 b;
    int sum;
    b.d = f32_to_f16(quantize_q8_block(x, b.qs, sum));
    std::memcpy(out, &b, sizeof b);
  }
}

void quantize_row_q8_1_avx2(const float* x, void* y, std::size_t n) noexcept {
  auto* out = static_cast<std::uint8_t*>(y);
  for (std::size_t i = 0; i < n / 32; ++i, x += 32, out += sizeof(BlockQ8_1)) {
    BlockQ8_1 b;
    int sum;
    const float d = quantize_q8_block(x, b.qs, sum);
    b.d = f32_to_f16(d);
    b.s = f32_to_f16(static_cast<float>(sum) * d);
    std::memcpy(out, &b, sizeof b);
  }
}

}  // namespace tensor::quant::detail::x86

VTTS_TARGET_END()
#endif
