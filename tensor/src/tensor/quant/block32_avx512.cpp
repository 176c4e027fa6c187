// AVX-512 (BW, VL, VNNI) dot products of the 32-element block types: two
// blocks per register, block sums with vpdpbusd. The integer sums are exact
// and the f32 part is the AVX2 files' (published order), so the results equal
// the scalar reference bit for bit.
#include "tensor/quant/detail/x86.hpp"

#if VTTS_QUANT_X86
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tensor/quant/block32.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx512vbmi,avx2,fma,f16c,bmi2")
#include "tensor/quant/detail/avx2_simd.hpp"
#include "tensor/quant/detail/block32_simd.hpp"

namespace tensor::quant::detail::x86 {
namespace {

// x in the low half, zeros above. (Masked forms throughout: GCC 12 warns
// about the undefined source that the unmasked insert and cast use.)
inline __m512i widen(__m256i x) noexcept { return _mm512_maskz_broadcast_i64x4(0x0F, x); }

// lo in the low half, hi in the high half.
inline __m512i combine(__m256i lo, __m256i hi) noexcept { return _mm512_mask_broadcast_i64x4(widen(lo), 0xF0, hi); }

// Two 32-byte rows of quants, of blocks p and q, as one register.
inline __m512i load_pair256(const std::uint8_t* p, const std::uint8_t* q) noexcept {
  return combine(loadu256(p), loadu256(q));
}

// The 16 nibble bytes of blocks p and q as 64 levels in element order: low
// nibbles (elements 0-15) then high nibbles (16-31) of p, then of q.
inline __m512i nibbles_pair(const std::uint8_t* p, const std::uint8_t* q) noexcept {
  const __m256i x = _mm256_set_m128i(loadu128(q), loadu128(p));
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(x, low4);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low4);
  const __m512i t = combine(lo, hi);  // p.lo q.lo p.hi q.hi
  return _mm512_mask_shuffle_i64x2(t, 0xFF, t, t, _MM_SHUFFLE(3, 1, 2, 0));
}

// Fifth bits of blocks p and q (little-endian uint32s) as a byte mask.
inline __mmask64 bits_pair(const std::uint8_t* p, const std::uint8_t* q) noexcept {
  return static_cast<__mmask64>(load_u32(p)) | (static_cast<__mmask64>(load_u32(q)) << 32);
}

// Signed w times signed a (a in [-127, 127]): |w| unsigned, w's sign moved onto a.
inline __m512i dot_i8(__m512i w, __m512i a) noexcept {
  const __mmask64 negative = _mm512_movepi8_mask(w);
  const __m512i a_signed = _mm512_mask_sub_epi8(a, negative, _mm512_setzero_si512(), a);
  return _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_abs_epi8(w), a_signed);
}

// Unsigned levels minus an offset: sum (q - offset) a = sum q a - offset sum a.
inline __m512i dot_u8_offset(__m512i q, __m512i a, int shift) noexcept {
  const __m512i qa = _mm512_dpbusd_epi32(_mm512_setzero_si512(), q, a);
  const __m512i sa = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_set1_epi8(1), a);
  return _mm512_sub_epi32(qa, _mm512_sll_epi32(sa, _mm_cvtsi32_si128(shift)));
}

// Per family: the integer sums of blocks p and q (of weights w, activations
// a) as one register, block p in the low half.
struct PairQ8_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ8_0), a_bytes = sizeof(BlockQ8_0);
  static __m512i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    return dot_i8(load_pair256(w + 2, w + w_bytes + 2), load_pair256(a + 2, a + a_bytes + 2));
  }
};

struct PairQ8_1 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ8_1), a_bytes = sizeof(BlockQ8_1);
  static __m512i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    return dot_i8(load_pair256(w + 4, w + w_bytes + 4), load_pair256(a + 4, a + a_bytes + 4));
  }
};

struct PairQ4_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ4_0), a_bytes = sizeof(BlockQ8_0);
  static __m512i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    return dot_u8_offset(nibbles_pair(w + 2, w + w_bytes + 2), load_pair256(a + 2, a + a_bytes + 2), 3);
  }
};

struct PairQ4_1 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ4_1), a_bytes = sizeof(BlockQ8_1);
  static __m512i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), nibbles_pair(w + 4, w + w_bytes + 4),
                               load_pair256(a + 4, a + a_bytes + 4));
  }
};

struct PairQ5_0 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ5_0), a_bytes = sizeof(BlockQ8_0);
  static __m512i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    const __m512i low = nibbles_pair(w + 6, w + w_bytes + 6);
    const __m512i levels = _mm512_mask_add_epi8(low, bits_pair(w + 2, w + w_bytes + 2), low, _mm512_set1_epi8(16));
    return dot_u8_offset(levels, load_pair256(a + 2, a + a_bytes + 2), 4);
  }
};

struct PairQ5_1 {
  static constexpr std::size_t w_bytes = sizeof(BlockQ5_1), a_bytes = sizeof(BlockQ8_1);
  static __m512i sums(const std::uint8_t* w, const std::uint8_t* a) noexcept {
    const __m512i low = nibbles_pair(w + 8, w + w_bytes + 8);
    const __m512i levels = _mm512_mask_add_epi8(low, bits_pair(w + 4, w + w_bytes + 4), low, _mm512_set1_epi8(16));
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), levels, load_pair256(a + 4, a + a_bytes + 4));
  }
};

template <class Terms, class Pair>
float dot32_avx512(const void* w, const void* a, std::size_t n) noexcept {
  return dot32<Terms>(w, a, n, [](const std::uint8_t* wb, const std::uint8_t* ab, std::size_t m) {
    __m256i s[8];
    std::size_t k = 0;
    for (; k + 2 <= m; k += 2) {
      const __m512i p = Pair::sums(wb + k * Pair::w_bytes, ab + k * Pair::a_bytes);
      s[k] = _mm512_castsi512_si256(p);
      s[k + 1] = _mm512_extracti64x4_epi64(p, 1);
    }
    if (k < m) {
      // An odd last block: the pair kernels read two blocks, so take the
      // AVX-512 path only for whole pairs and let the zero block pad.
      alignas(64) std::uint8_t wpad[2 * Pair::w_bytes] = {};
      alignas(64) std::uint8_t apad[2 * Pair::a_bytes] = {};
      std::memcpy(wpad, wb + k * Pair::w_bytes, Pair::w_bytes);
      std::memcpy(apad, ab + k * Pair::a_bytes, Pair::a_bytes);
      s[k] = _mm512_castsi512_si256(Pair::sums(wpad, apad));
      ++k;
    }
    for (; k < 8; ++k) s[k] = _mm256_setzero_si256();
    return hsum8_epi32(s);
  });
}

}  // namespace

float dot_q8_0_avx512(const void* w, const void* a, std::size_t n) noexcept {
  return dot32_avx512<TermsQ8_0, PairQ8_0>(w, a, n);
}
float dot_q8_1_avx512(const void* w, const void* a, std::size_t n) noexcept {
  return dot32_avx512<TermsQ8_1, PairQ8_1>(w, a, n);
}
float dot_q4_0_avx512(const void* w, const void* a, std::size_t n) noexcept {
  return dot32_avx512<TermsQ4_0, PairQ4_0>(w, a, n);
}
float dot_q4_1_avx512(const void* w, const void* a, std::size_t n) noexcept {
  return dot32_avx512<TermsQ4_1, PairQ4_1>(w, a, n);
}
float dot_q5_0_avx512(const void* w, const void* a, std::size_t n) noexcept {
  return dot32_avx512<TermsQ5_0, PairQ5_0>(w, a, n);
}
float dot_q5_1_avx512(const void* w, const void* a, std::size_t n) noexcept {
  return dot32_avx512<TermsQ5_1, PairQ5_1>(w, a, n);
}

}  // namespace tensor::quant::detail::x86

#pragma GCC pop_options
#endif
