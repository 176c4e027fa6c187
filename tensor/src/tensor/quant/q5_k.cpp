/*
 * Converts f32 rows to Q5_K super-blocks and back, and dots a Q5_K weight row with a Q8_K
 * activation row. The quantiser shares the Q4_K search with a larger level range and splits each
 * level into a nibble in qs and a fifth bit in qh. level_q5_k reverses that split for both
 * dequantisation and the dot product.
 */
#include "tensor/quant/q5_k.hpp"

#include "tensor/half.hpp"
#include "tensor/quant/detail/block_io.hpp"
#include "tensor/quant/detail/k_search.hpp"
#include "tensor/quant/q8_k.hpp"

namespace tensor::quant {

using detail::load_block;
using detail::store_block;
using detail::unpack_scale_min;

namespace {

// Level of element 32 * j + l (sub-block j) of a super-block.
int level_q5_k(const BlockQ5_K& b, int j, int l) noexcept {
  const int low = (b.qs[32 * (j / 2) + l] >> ((j % 2) * 4)) & 0x0F;
  // Bit j of qh[l] is the fifth bit of element 32j + l, the same bit (2c or 2c + 1) that the
  // quantiser sets.
  const int high = (b.qh[l] >> j) & 1;
  return low | (high << 4);
}

}  // namespace

void quantize_row_q5_k_ref(const float* x, void* y, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  for (std::size_t i = 0; i < n / qk; ++i, x += qk) {
    // Zero-initialised because the qh bits are OR-ed in across all four chunks.
    BlockQ5_K b{};
    std::uint8_t L[256];
    detail::quantize_super_block_scale_min(x, 31, -0.5f, 15, b.d, b.dmin, b.scales, L);
    for (int c = 0; c < 4; ++c) {
      for (int l = 0; l < 32; ++l) {
        int l1 = L[64 * c + l];
        int l2 = L[64 * c + 32 + l];
        if (l1 > 15) {
          l1 -= 16;
          b.qh[l] = static_cast<std::uint8_t>(b.qh[l] | (1u << (2 * c)));
        }
        if (l2 > 15) {
          l2 -= 16;
          // Example: level 20 in the high half of chunk 1 (sub-block 3) stores nibble 4 and sets
          // bit 3 of qh[l]; level_q5_k(b, 3, l) then reads 4 | 16 = 20.
          b.qh[l] = static_cast<std::uint8_t>(b.qh[l] | (2u << (2 * c)));
        }
        b.qs[32 * c + l] = static_cast<std::uint8_t>(l1 | (l2 << 4));
      }
    }
    store_block(y, i, b);
  }
}

void dequantize_row_q5_k_ref(const void* x, float* y, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  for (std::size_t i = 0; i < n / qk; ++i, y += qk) {
    const auto b = load_block<BlockQ5_K>(x, i);
    const float d = f16_to_f32(b.d);
    const float dmin = f16_to_f32(b.dmin);
    for (int j = 0; j < 8; ++j) {
      std::uint8_t sc;
      std::uint8_t m;
      unpack_scale_min(j, b.scales, sc, m);
      const float dj = d * static_cast<float>(sc);
      const float mj = dmin * static_cast<float>(m);
      for (int l = 0; l < 32; ++l) y[32 * j + l] = dj * static_cast<float>(level_q5_k(b, j, l)) - mj;
    }
  }
}

float dot_q5_k_ref(const void* w, const void* a, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  float lanes[8] = {};
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / qk; ++i) {
    const auto x = load_block<BlockQ5_K>(w, i);
    const auto y = load_block<BlockQ8_K>(a, i);
    int sums[8] = {};
    int mins = 0;
    for (int j = 0; j < 8; ++j) {
      std::uint8_t sc;
      std::uint8_t m;
      unpack_scale_min(j, x.scales, sc, m);
      // As in dot_q4_k_ref, the two bsums of sub-block j fold the min term into one product per
      // sub-block.
      mins += (y.bsums[2 * j] + y.bsums[2 * j + 1]) * m;
      // Each element's lane is l % 8, which equals (32j + l) % 8.
      for (int l = 0; l < 32; ++l) sums[l % 8] += sc * (level_q5_k(x, j, l) * y.qs[32 * j + l]);
    }
    const float dd = f16_to_f32(x.d) * y.d;
    for (int l = 0; l < 8; ++l) lanes[l] += dd * static_cast<float>(sums[l]);
    const float dm = f16_to_f32(x.dmin) * y.d;
    acc -= dm * static_cast<float>(mins);
  }
  for (float lane : lanes) acc += lane;
  return acc;
}

}  // namespace tensor::quant
