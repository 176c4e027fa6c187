/*
 * Converts f32 rows to Q4_K super-blocks and back, and dots a Q4_K weight row with a Q8_K
 * activation row. Each function walks n / 256 super-blocks by index through load_block and
 * store_block. The quantiser leaves d, dmin, the scales and the levels to the shared search and
 * only packs the levels into nibbles.
 */
#include "tensor/quant/q4_k.hpp"

#include "tensor/half.hpp"
#include "tensor/quant/detail/block_io.hpp"
#include "tensor/quant/detail/k_search.hpp"
#include "tensor/quant/q8_k.hpp"

namespace tensor::quant {

using detail::load_block;
using detail::store_block;
using detail::unpack_scale_min;

void quantize_row_q4_k_ref(const float* x, void* y, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  for (std::size_t i = 0; i < n / qk; ++i, x += qk) {
    BlockQ4_K b{};
    std::uint8_t L[256];
    // The search fills d, dmin, the packed scales and one level per element in L; the nibble
    // packing below needs each level to fit in four bits.
    detail::quantize_super_block_scale_min(x, 15, -1.0f, 20, b.d, b.dmin, b.scales, L);
    for (std::size_t c = 0; c < 4; ++c) {
      for (std::size_t l = 0; l < 32; ++l) {
        // For c = 1, qs[32 + l] takes element 64 + l in its low nibble and element 96 + l in its
        // high one.
        b.qs[32 * c + l] = static_cast<std::uint8_t>(L[64 * c + l] | (L[64 * c + 32 + l] << 4));
      }
    }
    store_block(y, i, b);
  }
}

void dequantize_row_q4_k_ref(const void* x, float* y, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  for (std::size_t i = 0; i < n / qk; ++i, y += qk) {
    const auto b = load_block<BlockQ4_K>(x, i);
    const float d = f16_to_f32(b.d);
    const float dmin = f16_to_f32(b.dmin);
    for (int c = 0; c < 4; ++c) {
      std::uint8_t sc;
      std::uint8_t m;
      unpack_scale_min(2 * c, b.scales, sc, m);
      const float d1 = d * static_cast<float>(sc);
      const float m1 = dmin * static_cast<float>(m);
      unpack_scale_min(2 * c + 1, b.scales, sc, m);
      const float d2 = d * static_cast<float>(sc);
      const float m2 = dmin * static_cast<float>(m);
      for (int l = 0; l < 32; ++l) {
        y[64 * c + l] = d1 * static_cast<float>(b.qs[32 * c + l] & 0x0F) - m1;
        y[64 * c + 32 + l] = d2 * static_cast<float>(b.qs[32 * c + l] >> 4) - m2;
      }
    }
  }
}

float dot_q4_k_ref(const void* w, const void* a, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  float lanes[8] = {};
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / qk; ++i) {
    const auto x = load_block<BlockQ4_K>(w, i);
    const auto y = load_block<BlockQ8_K>(a, i);
    int sums[8] = {};
    int mins = 0;
    for (int j = 0; j < 8; ++j) {
      std::uint8_t sc;
      std::uint8_t m;
      unpack_scale_min(j, x.scales, sc, m);
      // bsums 2j and 2j + 1 sum the 32 activations of sub-block j, so the dmin * m term needs one
      // product per sub-block instead of one per element.
      mins += (y.bsums[2 * j] + y.bsums[2 * j + 1]) * m;
      // Sub-block j is chunk j / 2, nibble j % 2: j = 3 reads the high nibbles of qs[32..63].
      const std::uint8_t* q = x.qs + 32 * (j / 2);
      const int shift = (j % 2) * 4;
      for (int l = 0; l < 32; ++l) {
        const int level = (q[l] >> shift) & 0x0F;
        sums[l % 8] += sc * (level * y.qs[32 * j + l]);
      }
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
