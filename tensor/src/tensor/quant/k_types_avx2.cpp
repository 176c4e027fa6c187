// AVX2 dot products of the 256-element types against Q8_K. Integer lane sums
// are formed exactly with the published lane assignment (element p to lane
// p % 8), the f32 lanes advance with separate multiplies and adds, and the
// final sum runs in lane order: the results equal the scalar reference bit
// for bit.
#include "tensor/quant/detail/x86.hpp"

#if VTTS_QUANT_X86
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tensor/quant/q4_k.hpp"
#include "tensor/quant/q5_k.hpp"
#include "tensor/quant/q6_k.hpp"
#include "tensor/quant/q8_k.hpp"

#include "tensor/detail/target.hpp"
// The helpers of avx2_simd.hpp are included after this line, so they are compiled for the same
// target as the kernels below.
VTTS_TARGET_BEGIN(VTTS_TARGET_QUANT_AVX2)
#include "tensor/quant/detail/avx2_simd.hpp"

namespace tensor::quant::detail::x86 {
namespace {

constexpr std::size_t a_qs = 4;      // Q8_K: qs after the f32 d
// The 256 int8 quants take bytes 4 to 259, so the block sums start at 4 + 256 = 260.
constexpr std::size_t a_bsums = 260;  // Q8_K: 16 int16 block sums

}  // namespace

float dot_q8_k_avx2(const void* wv, const void* av, std::size_t n) noexcept {
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  float acc = 0.0f;
  // Only whole super-blocks are read because n / super_block_elems truncates. For example, n = 300
  // with 256-element blocks reads one block and ignores the last 44 elements.
  for (std::size_t i = 0; i < n / super_block_elems; ++i, w += sizeof(BlockQ8_K), a += sizeof(BlockQ8_K)) {
    __m256i s = _mm256_setzero_si256();
    for (std::size_t c = 0; c < 8; ++c) {
      s = _mm256_add_epi32(s, dot_i8_pairs(loadu256(w + a_qs + 32 * c), loadu256(a + a_qs + 32 * c)));
    }
    // The two d values are multiplied together before the integer sum is scaled, and acc is added
    // in block order. Regrouping these products would change the rounding.
    acc = acc + static_cast<float>(hsum_epi32(s)) * (load_f32(w) * load_f32(a));
  }
  return acc;
}

// A Q4_K block holds fp16 d at bytes 0-1, fp16 dmin at 2-3, packed scales and mins at 4-15, and
// nibbles from byte 16 on. Chunk c's 32 bytes hold elements 64c..64c+31 in their low nibbles and
// 64c+32..64c+63 in their high nibbles. That is why the activations are read at 64c and 64c + 32.
float dot_q4_k_avx2(const void* wv, const void* av, std::size_t n) noexcept {
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256 lanes = _mm256_setzero_ps();
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / super_block_elems; ++i, w += sizeof(BlockQ4_K), a += sizeof(BlockQ8_K)) {
    // These are unpacked once per block and then used by all four chunks and by mins_dot.
    const __m256i scales_mins = unpack_scales_mins(w + 4);
    LaneSums sums;
    for (int c = 0; c < 4; ++c) {
      const __m256i q = loadu256(w + 16 + 32 * c);
      const __m256i lo = _mm256_and_si256(q, low4);
      // The 16-bit shift carries bits of the neighbouring byte into bits 4-7; the mask removes
      // them.
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
      sums.add_u(lo, loadu256(a + a_qs + 64 * c), hi, loadu256(a + a_qs + 64 * c + 32),
                 chunk_scales(scales_mins, c));
    }
    const float da = load_f32(a);
    lanes = add_lanes(lanes, load_half(w) * da, sums.lanes());
    // The min term goes to a scalar acc that stays apart from the lanes. It uses the activation's
    // block sums instead of summing its bytes, and it joins the lanes only in the final in-order
    // sum.
    acc -= (load_half(w + 2) * da) * static_cast<float>(mins_dot(scales_mins, a + a_bsums));
  }
  // The eight lanes and acc are combined once, after all blocks.
  return add_lanes_in_order(acc, lanes);
}

float dot_q5_k_avx2(const void* wv, const void* av, std::size_t n) noexcept {
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i one = _mm256_set1_epi8(1);
  __m256 lanes = _mm256_setzero_ps();
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / super_block_elems; ++i, w += sizeof(BlockQ5_K), a += sizeof(BlockQ8_K)) {
    const __m256i scales_mins = unpack_scales_mins(w + 4);
    // Bytes 16-47 are the 32 qh bytes. In chunk c, bit 2c of byte l is the fifth bit of the
    // low-nibble element and bit 2c + 1 is that of the high-nibble element.
    __m256i qh = loadu256(w + 16);  // shifted right by 2 per chunk
    LaneSums sums;
    for (int c = 0; c < 4; ++c) {
      const __m256i q = loadu256(w + 48 + 32 * c);
      // The extracted bit is 0 or 1, so shifting it by 4 sets only bit 4. Levels become nibble |
      // 16, in the range 0..31.
      const __m256i h0 = _mm256_slli_epi16(_mm256_and_si256(qh, one), 4);
      const __m256i h1 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 1), one), 4);
      const __m256i lo = _mm256_or_si256(_mm256_and_si256(q, low4), h0);
      const __m256i hi = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 4), low4), h1);
      sums.add_u(lo, loadu256(a + a_qs + 64 * c), hi, loadu256(a + a_qs + 64 * c + 32),
                 chunk_scales(scales_mins, c));
      // The total shift reaches at most 6. Bits carried in from the neighbouring byte land at bit
      // 2 or above, so bits 0 and 1 stay this byte's own.
      qh = _mm256_srli_epi16(qh, 2);
    }
    const float da = load_f32(a);
    lanes = add_lanes(lanes, load_half(w) * da, sums.lanes());
    acc -= (load_half(w + 2) * da) * static_cast<float>(mins_dot(scales_mins, a + a_bsums));
  }
  return add_lanes_in_order(acc, lanes);
}

namespace {

// Several rows at once: each 32-byte group of activations is paired up once
// and used by every row of the group; each row keeps the single-row
// kernel's lanes and accumulator, so its bits do not depend on its neighbours.
inline constexpr std::size_t k_rows = 4;

// The rows of the group starting at r0; rows past the end repeat the last
// real one (read, never stored).
inline void group_rows(const void* wv, std::size_t row_bytes, std::size_t r0, std::size_t count,
                       const std::uint8_t* (&w)[k_rows]) noexcept {
  // count - 1 needs count >= 1, which holds because callers only form groups with r0 < rows.
  for (std::size_t r = 0; r < k_rows; ++r) {
    // For example, with rows = 6 the group at r0 = 4 has count 2 and points at rows 4, 5, 5, 5.
    w[r] = static_cast<const std::uint8_t*>(wv) + (r0 + (r < count ? r : count - 1)) * row_bytes;
  }
}

template <bool FiveBit>
void rows_scale_min_avx2(const void* wv, std::size_t row_bytes, std::size_t rows, const void* av, std::size_t n,
                         float* y) noexcept {
  constexpr std::size_t w_bytes = FiveBit ? sizeof(BlockQ5_K) : sizeof(BlockQ4_K);
  constexpr std::size_t qs_at = FiveBit ? 48 : 16;
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i one = _mm256_set1_epi8(1);
  // The activation pointer restarts for each group, so each activation block is read once per four
  // rows.
  for (std::size_t r0 = 0; r0 < rows; r0 += k_rows) {
    const std::size_t count = rows - r0 < k_rows ? rows - r0 : k_rows;
    const std::uint8_t* w[k_rows];
    group_rows(wv, row_bytes, r0, count, w);
    const auto* a = static_cast<const std::uint8_t*>(av);
    __m256 lanes[k_rows];
    float acc[k_rows] = {};
    for (auto& l : lanes) l = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n / super_block_elems; ++i, a += sizeof(BlockQ8_K)) {
      __m256i scales_mins[k_rows];
      LaneSums sums[k_rows];
      for (std::size_t r = 0; r < k_rows; ++r) scales_mins[r] = unpack_scales_mins(w[r] + 4);
      for (int c = 0; c < 4; ++c) {
        // The activation bytes are paired up here once per chunk, and all four rows use the
        // result. Each row then pairs up only its own levels.
        const __m256i a0 = LaneSums::pair_up(loadu256(a + a_qs + 64 * c));
        const __m256i a1 = LaneSums::pair_up(loadu256(a + a_qs + 64 * c + 32));
        for (std::size_t r = 0; r < k_rows; ++r) {
          const __m256i q = loadu256(w[r] + qs_at + 32 * c);
          __m256i lo = _mm256_and_si256(q, low4);
          __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
          if constexpr (FiveBit) {
            // Bits 2c and 2c + 1 of qh[l] are the fifth bits of the chunk's two halves.
            const __m256i qh = _mm256_srli_epi16(loadu256(w[r] + 16), 2 * c);
            lo = _mm256_or_si256(lo, _mm256_slli_epi16(_mm256_and_si256(qh, one), 4));
            hi = _mm256_or_si256(hi, _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 1), one), 4));
          }
          // Levels are unsigned (at most 31), so a maddubs word is at most 2 * 31 * 128 = 7936 in
          // magnitude. It cannot saturate int16.
          sums[r].accumulate(_mm256_maddubs_epi16(LaneSums::pair_up(lo), a0),
                             _mm256_maddubs_epi16(LaneSums::pair_up(hi), a1), chunk_scales(scales_mins[r], c));
        }
      }
      const float da = load_f32(a);
      for (std::size_t r = 0; r < k_rows; ++r) {
        lanes[r] = add_lanes(lanes[r], load_half(w[r]) * da, sums[r].lanes());
        acc[r] -= (load_half(w[r] + 2) * da) * static_cast<float>(mins_dot(scales_mins[r], a + a_bsums));
        // Padded rows also advance; they read real blocks of the last row, and their results are
        // never stored.
        w[r] += w_bytes;
      }
    }
    // Only the count real rows of the group are written to y.
    for (std::size_t r = 0; r < count; ++r) y[r0 + r] = add_lanes_in_order(acc[r], lanes[r]);
  }
}

}  // namespace

void dot_rows_q4_k_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                        float* y) noexcept {
  rows_scale_min_avx2<false>(w, row_bytes, rows, a, n, y);
}

void dot_rows_q5_k_avx2(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                        float* y) noexcept {
  rows_scale_min_avx2<true>(w, row_bytes, rows, a, n, y);
}

// A Q6_K block holds ql at bytes 0-127, qh at 128-191, 16 int8 scales at 192, and fp16 d at 208.
// Half h covers 128 elements, using ql bytes 64h..64h+63 and qh bytes 128 + 32h onward.
float dot_q6_k_avx2(const void* wv, const void* av, std::size_t n) noexcept {
  const auto* w = static_cast<const std::uint8_t*>(wv);
  const auto* a = static_cast<const std::uint8_t*>(av);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i low2 = _mm256_set1_epi8(0x03);
  const __m256i offset = _mm256_set1_epi8(32);
  __m256 lanes = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n / super_block_elems; ++i, w += sizeof(BlockQ6_K), a += sizeof(BlockQ8_K)) {
    const auto* sc = reinterpret_cast<const std::int8_t*>(w + 192);
    LaneSums sums;
    for (int h = 0; h < 2; ++h) {
      const __m256i ql0 = loadu256(w + 64 * h);
      const __m256i ql1 = loadu256(w + 64 * h + 32);
      const __m256i qh = loadu256(w + 128 + 32 * h);
      // Each level is the 4-bit part with two qh bits placed at bits 4-5, minus 32, which gives
      // the range -32..31.
      const auto level = [&](__m256i low, int shift) {
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(qh, shift), low2);
        return _mm256_sub_epi8(_mm256_or_si256(low, _mm256_slli_epi16(high, 4)), offset);
      };
      // The groups g0..g3 are elements 128h + 0..31, 32..63, 64..95 and 96..127. They take qh bits
      // 0-1, 2-3, 4-5 and 6-7, matching the activation offsets 0, 32, 64 and 96.
      const __m256i g0 = level(_mm256_and_si256(ql0, low4), 0);
      const __m256i g1 = level(_mm256_and_si256(ql1, low4), 2);
      const __m256i g2 = level(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low4), 4);
      const __m256i g3 = level(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low4), 6);
      const std::uint8_t* ah = a + a_qs + 128 * h;
      // Each half has eight scales, one for every 16 elements.
      const std::int8_t* s = sc + 8 * h;
      // Group k covers sub-blocks 8h + 2k (first 16 elements) and 8h + 2k + 1.
      sums.add_s(g0, loadu256(ah), g1, loadu256(ah + 32), scale_pairs(s[0], s[2], s[1], s[3]));
      sums.add_s(g2, loadu256(ah + 64), g3, loadu256(ah + 96), scale_pairs(s[4], s[6], s[5], s[7]));
    }
    // Q6_K has no mins, so there is no scalar accumulator, and the final sum starts from 0.0f.
    lanes = add_lanes(lanes, load_half(w + 208) * load_f32(a), sums.lanes());
  }
  return add_lanes_in_order(0.0f, lanes);
}

// Several rows at once. Levels are taken unsigned (q + 32) so that the
// activation side, paired up and with its 32 a offsets, is shared by the rows;
// (q + 32) a - 32 a is q a exactly in int16, so the lane sums are the
// single-row kernel's.
void dot_rows_q6_k_avx2(const void* wv, std::size_t row_bytes, std::size_t rows, const void* av, std::size_t n,
                        float* y) noexcept {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i low2 = _mm256_set1_epi8(0x03);
  const __m256i offset = _mm256_set1_epi8(32);
  for (std::size_t r0 = 0; r0 < rows; r0 += k_rows) {
    const std::size_t count = rows - r0 < k_rows ? rows - r0 : k_rows;
    const std::uint8_t* w[k_rows];
    group_rows(wv, row_bytes, r0, count, w);
    const auto* a = static_cast<const std::uint8_t*>(av);
    __m256 lanes[k_rows];
    for (auto& l : lanes) l = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n / super_block_elems; ++i, a += sizeof(BlockQ8_K)) {
      LaneSums sums[k_rows];
      for (int h = 0; h < 2; ++h) {
        const std::uint8_t* ah = a + a_qs + 128 * h;
        for (int k = 0; k < 2; ++k) {
          // Group pair k: levels from the low (k = 0) or high (k = 1) nibbles.
          const __m256i a0 = LaneSums::pair_up(loadu256(ah + 64 * k));
          const __m256i a1 = LaneSums::pair_up(loadu256(ah + 64 * k + 32));
          // off0 holds 32 times each pair sum of a0. Subtracting it from the maddubs of q + 32
          // leaves the pair sums of q a. A word is at most 63 * 128 * 2 = 16128 in magnitude, so
          // nothing saturates.
          const __m256i off0 = _mm256_maddubs_epi16(offset, a0);
          const __m256i off1 = _mm256_maddubs_epi16(offset, a1);
          for (std::size_t r = 0; r < k_rows; ++r) {
            const std::uint8_t* b = w[r];
            const __m256i qh = loadu256(b + 128 + 32 * h);
            const auto level = [&](__m256i ql, int shift) {
              // For k = 0 the low nibbles are used with qh shifts 0 and 2; for k = 1 the high
              // nibbles are used with shifts 4 and 6. These are the groups g0/g1 and g2/g3 of
              // dot_q6_k_avx2.
              const __m256i low = _mm256_and_si256(k == 0 ? ql : _mm256_srli_epi16(ql, 4), low4);
              const __m256i high = _mm256_and_si256(_mm256_srli_epi16(qh, shift), low2);
              // The 32 is not subtracted here; the offset is removed at word level through off0
              // and off1.
              return _mm256_or_si256(low, _mm256_slli_epi16(high, 4));
            };
            const __m256i g0 = level(loadu256(b + 64 * h), 4 * k);
            const __m256i g1 = level(loadu256(b + 64 * h + 32), 4 * k + 2);
            // The offset 8h + 4k picks s[0..3] for k = 0 and s[4..7] for k = 1, the same scales
            // used by the two add_s calls of the single-row kernel.
            const auto* sc = reinterpret_cast<const std::int8_t*>(b + 192) + 8 * h + 4 * k;
            sums[r].accumulate(_mm256_sub_epi16(_mm256_maddubs_epi16(LaneSums::pair_up(g0), a0), off0),
                               _mm256_sub_epi16(_mm256_maddubs_epi16(LaneSums::pair_up(g1), a1), off1),
                               scale_pairs(sc[0], sc[2], sc[1], sc[3]));
          }
        }
      }
      const float da = load_f32(a);
      for (std::size_t r = 0; r < k_rows; ++r) {
        lanes[r] = add_lanes(lanes[r], load_half(w[r] + 208) * da, sums[r].lanes());
        // Each row pointer, padded ones included, moves to that row's next block.
        w[r] += sizeof(BlockQ6_K);
      }
    }
    for (std::size_t r = 0; r < count; ++r) y[r0 + r] = add_lanes_in_order(0.0f, lanes[r]);
  }
}

}  // namespace tensor::quant::detail::x86

// This closes the target region opened with VTTS_TARGET_BEGIN, which the kernels above depend on.
VTTS_TARGET_END()
#endif
