#pragma once
// AVX2 building blocks of the quantised dot products. Included only by the
// *_avx2.cpp and *_avx512.cpp kernel files, after their target pragma, so
// every function here is compiled for the including file's instruction set
// (internal linkage: no definition is shared between files built for
// different sets).
//
// The including file must include <cstddef>, <cstdint> and <cstring> (and any
// other library header) BEFORE its target pragma, so that no inline library
// function is compiled for a wider instruction set than the rest of the program.
//
// Exactness: all integer work is exact; float work uses separate multiplies
// and adds (the build never contracts them) in the published order, so these
// kernels return the scalar reference's bits.
#include <immintrin.h>

namespace tensor::quant::detail::x86 {
namespace {

inline std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline float load_f32(const std::uint8_t* p) noexcept {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The fp16 at p as a float, by the F16C instruction: exact, the same value as
// tensor::f16_to_f32 (checked over every half in half_test.cpp) in two
// instructions instead of a branchy decode.
inline float load_half(const std::uint8_t* p) noexcept {
  return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(load_u16(p))));
}

inline __m256i loadu256(const std::uint8_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __m128i loadu128(const std::uint8_t* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// How far ahead a several-rows kernel prefetches its weights: the rows about
// 16 KiB further on (whole groups of rows, at least the next group), at the
// offset being read. Rows advancing together hide their streams from the
// hardware prefetcher, and a fixed distance along a row of 1024 elements
// mostly fetches what is already there; two groups ahead put q8_0 rows of
// 4096 elements 70 KiB ahead, past the first-level cache, and q4_K rows of
// 1024 only 4.6 KiB (a backbone step's products streamed from memory on one
// thread: q8_0 8-20% faster, q4_K about 4%).
inline std::size_t prefetch_distance(std::size_t group_bytes) noexcept {
  constexpr std::size_t ahead_bytes = std::size_t{16} << 10;
  const std::size_t groups = group_bytes == 0 ? 1 : ahead_bytes / group_bytes;
  return (groups > 1 ? groups : 1) * group_bytes;
}

// Lane k of the result is the sum of the eight int32 lanes of v[k].
inline __m256i hsum8_epi32(const __m256i (&v)[8]) noexcept {
  const __m256i h01 = _mm256_hadd_epi32(v[0], v[1]);
  const __m256i h23 = _mm256_hadd_epi32(v[2], v[3]);
  const __m256i h45 = _mm256_hadd_epi32(v[4], v[5]);
  const __m256i h67 = _mm256_hadd_epi32(v[6], v[7]);
  const __m256i h0123 = _mm256_hadd_epi32(h01, h23);  // low half: sums of lanes 0-3, high: 4-7
  const __m256i h4567 = _mm256_hadd_epi32(h45, h67);
  return _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20),
                          _mm256_permute2x128_si256(h0123, h4567, 0x31));
}

inline int hsum_epi32(__m256i v) noexcept {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Signed int8 w times signed int8 a, pairs summed into 8 int32 lanes. Exact
// for any w and for a in [-127, 127] (what the partner quantisers produce):
// |w| <= 128 goes to the unsigned operand, the sign moves onto a.
inline __m256i dot_i8_pairs(__m256i w, __m256i a) noexcept {
  const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(a, w));
  return _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
}

// Unsigned w (levels below 32) times signed a, pairs summed into 8 int32 lanes.
inline __m256i dot_u8_pairs(__m256i w, __m256i a) noexcept {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(w, a), _mm256_set1_epi16(1));
}

// 16 bytes of nibble pairs -> 32 bytes: low nibbles (elements 0-15) then high
// nibbles (elements 16-31), the 32-element block order.
inline __m256i nibbles_32(const std::uint8_t* p) noexcept {
  const __m128i x = loadu128(p);
  const __m128i lo = _mm_and_si128(x, _mm_set1_epi8(0x0F));
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), _mm_set1_epi8(0x0F));
  return _mm256_set_m128i(hi, lo);
}

// Byte i is 0xFF when bit i of the little-endian uint32 at p is set.
inline __m256i bits_32(const std::uint8_t* p) noexcept {
  const __m256i shuffle = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202,
                                            0x0101010101010101, 0x0000000000000000);
  __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(load_u32(p))), shuffle);
  bytes = _mm256_or_si256(bytes, _mm256_set1_epi64x(0x7FBFDFEFF7FBFDFE));
  return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi64x(-1));
}

// The little-endian uint32 at base + k * Stride for k < count (zero beyond):
// for eight consecutive blocks, the fp16 d (low 16 bits) and the fp16 field
// after it (high 16 bits). Scalar loads: the hardware gather is slower here.
template <std::size_t Stride>
inline __m256i gather_fields8(const std::uint8_t* base, std::size_t count) noexcept {
  if (count == 8) {
    const auto at = [base](std::size_t k) { return static_cast<int>(load_u32(base + k * Stride)); };
    // vmovd + vpinsrd: a plain set would go through the stack here.
    __m128i lo = _mm_cvtsi32_si128(at(0));
    __m128i hi = _mm_cvtsi32_si128(at(4));
    lo = _mm_insert_epi32(lo, at(1), 1);
    hi = _mm_insert_epi32(hi, at(5), 1);
    lo = _mm_insert_epi32(lo, at(2), 2);
    hi = _mm_insert_epi32(hi, at(6), 2);
    lo = _mm_insert_epi32(lo, at(3), 3);
    hi = _mm_insert_epi32(hi, at(7), 3);
    return _mm256_set_m128i(hi, lo);
  }
  alignas(32) std::uint32_t f[8] = {};
  for (std::size_t k = 0; k < count; ++k) f[k] = load_u32(base + k * Stride);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(f));
}

// The low (first) or high (second) fp16 of each gathered field as floats.
// F16C conversion is exact: the same values as f16_to_f32.
inline __m256 first_halves(__m256i fields) noexcept {
  const __m256i pick = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                        0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(fields, pick), 0x08);
  return _mm256_cvtph_ps(_mm256_castsi256_si128(packed));
}

inline __m256 second_halves(__m256i fields) noexcept { return first_halves(_mm256_srli_epi32(fields, 16)); }

// Per-lane int32 sums for the K types. The published order keeps eight
// integer lanes per super-block, element p going to lane p % 8. A group of 32
// consecutive elements (lane = position % 8) is shuffled within each 128-bit
// half so that elements l and l + 8 sit side by side; maddubs then sums two
// products of the same lane into each 16-bit slot (slot k of either half is
// lane k). Two groups g0, g1 with their own scales are interleaved per slot
// and scaled with one madd by the int16 pair (s0, s1) of each 32-bit lane:
// acc_lo then holds lanes 0-3 (in each half), acc_hi lanes 4-7.
struct LaneSums {
  __m256i acc_lo;
  __m256i acc_hi;

  // Written out (not member initialisers): an implicit constructor would not
  // carry the file's target options in a portable build.
  LaneSums() noexcept : acc_lo(_mm256_setzero_si256()), acc_hi(_mm256_setzero_si256()) {}

  static __m256i pair_up(__m256i v) noexcept {
    const __m256i order = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,  //
                                           0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    return _mm256_shuffle_epi8(v, order);
  }

  // g0, g1: unsigned levels below 64; a0, a1: activations in [-127, 127].
  inline void add_u(__m256i g0, __m256i a0, __m256i g1, __m256i a1, __m256i scales) noexcept {
    const __m256i p0 = _mm256_maddubs_epi16(pair_up(g0), pair_up(a0));
    const __m256i p1 = _mm256_maddubs_epi16(pair_up(g1), pair_up(a1));
    accumulate(p0, p1, scales);
  }

  // Signed levels g (|g| <= 127) with activations a in [-127, 127].
  inline void add_s(__m256i g0, __m256i a0, __m256i g1, __m256i a1, __m256i scales) noexcept {
    const __m256i s0 = pair_up(g0), s1 = pair_up(g1);
    const __m256i p0 = _mm256_maddubs_epi16(_mm256_sign_epi8(s0, s0), _mm256_sign_epi8(pair_up(a0), s0));
    const __m256i p1 = _mm256_maddubs_epi16(_mm256_sign_epi8(s1, s1), _mm256_sign_epi8(pair_up(a1), s1));
    accumulate(p0, p1, scales);
  }

  inline void accumulate(__m256i p0, __m256i p1, __m256i scales) noexcept {
    acc_lo = _mm256_add_epi32(acc_lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(p0, p1), scales));
    acc_hi = _mm256_add_epi32(acc_hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(p0, p1), scales));
  }

  // The eight lane sums in lane order.
  inline __m256i lanes() const noexcept {
    const __m128i lo = _mm_add_epi32(_mm256_castsi256_si128(acc_lo), _mm256_extracti128_si256(acc_lo, 1));
    const __m128i hi = _mm_add_epi32(_mm256_castsi256_si128(acc_hi), _mm256_extracti128_si256(acc_hi, 1));
    return _mm256_set_m128i(hi, lo);
  }
};

// Q4_K / Q5_K: the 12 packed bytes of eight 6-bit scales and mins, unpacked
// into int16s: lanes 0-7 the scales, lanes 8-15 the mins.
// Reads 16 bytes: the four after the packed twelve still belong to the block.
inline __m256i unpack_scales_mins(const std::uint8_t* packed) noexcept {
  const __m128i v = loadu128(packed);
  // a: bytes 0-3, 8-11, 4-7, 8-11; b: bytes 0-3 under lanes 4-7, 4-7 under lanes 12-15.
  const __m128i a = _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11));
  const __m128i b = _mm_shuffle_epi8(v, _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 4, 5, 6, 7));
  // Scales 0-3 and mins 0-3: the low six bits; scales 4-7: the low nibble of
  // bytes 8-11; mins 4-7: their high nibble; both take two more bits from
  // the top of bytes 0-3 (scales) or 4-7 (mins).
  const __m128i low = _mm_and_si128(a, _mm_setr_epi8(63, 63, 63, 63, 15, 15, 15, 15, 63, 63, 63, 63, 0, 0, 0, 0));
  const __m128i high_nibble =
      _mm_and_si128(_mm_srli_epi16(a, 4), _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 15, 15));
  const __m128i top = _mm_and_si128(_mm_srli_epi16(b, 2), _mm_set1_epi8(0x30));
  return _mm256_cvtepu8_epi16(_mm_or_si128(_mm_or_si128(low, high_nibble), top));
}

// Sum over sub-blocks j of (bsums[2j] + bsums[2j + 1]) * m[j], given the
// output of unpack_scales_mins and the 16 int16 block sums of a Q8_K block.
inline int mins_dot(__m256i scales_mins, const std::uint8_t* bsums) noexcept {
  const __m128i pair_sums = _mm_hadd_epi16(loadu128(bsums), loadu128(bsums + 16));
  const __m128i prod = _mm_madd_epi16(pair_sums, _mm256_extracti128_si256(scales_mins, 1));
  __m128i s = _mm_add_epi32(prod, _mm_shuffle_epi32(prod, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// The scale pair (sc[2c], sc[2c + 1]) of chunk c, in every 32-bit lane.
inline __m256i chunk_scales(__m256i scales_mins, int c) noexcept {
  return _mm256_permutevar8x32_epi32(scales_mins, _mm256_set1_epi32(c));
}

// Scale pairs that differ between the low and the high 128-bit half.
inline __m256i scale_pairs(int lo0, int lo1, int hi0, int hi1) noexcept {
  const auto pack = [](int a, int b) {
    return static_cast<int>((static_cast<std::uint32_t>(a) & 0xFFFFu) | (static_cast<std::uint32_t>(b) << 16));
  };
  return _mm256_set_m128i(_mm_set1_epi32(pack(hi0, hi1)), _mm_set1_epi32(pack(lo0, lo1)));
}

// Adds the lane sums, scaled by d, to the eight persistent float lanes.
inline __m256 add_lanes(__m256 lanes, float d, __m256i sums) noexcept {
  return _mm256_add_ps(lanes, _mm256_mul_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sums)));
}

// acc + lane[0] + lane[1] + ... + lane[7], in that order.
inline float add_lanes_in_order(float acc, __m256 lanes) noexcept {
  alignas(32) float l[8];
  _mm256_store_ps(l, lanes);
  for (float v : l) acc += v;
  return acc;
}

}  // namespace
}  // namespace tensor::quant::detail::x86
