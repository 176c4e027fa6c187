/*
 * Converts f32 rows to Q6_K super-blocks and back, and dots a Q6_K weight row with a Q8_K
 * activation row. The quantiser searches a scale for each 16-element sub-block and quantises those
 * scales to int8 against one fp16 d. It then requantises every element with its rounded scale, so
 * the levels agree with what dequantisation computes. level_q6_k undoes the bit packing for the
 * other two functions.
 */
#include "tensor/quant/q6_k.hpp"

#include <algorithm>
#include <cmath>

#include "tensor/half.hpp"
#include "tensor/quant/detail/block_io.hpp"
#include "tensor/quant/detail/k_search.hpp"
#include "tensor/quant/q8_k.hpp"

namespace tensor::quant {

using detail::load_block;
using detail::nearest_even;
using detail::store_block;

namespace {

// Signed level (-32..31) of element e of a super-block.
int level_q6_k(const BlockQ6_K& b, int e) noexcept {
  const int h = e / 128;
  const int k = (e % 128) / 32;
  const int l = e % 32;
  const std::uint8_t low_byte = b.ql[64 * h + 32 * (k % 2) + l];
  const int low = k < 2 ? (low_byte & 0x0F) : (low_byte >> 4);
  const int high = (b.qh[32 * h + l] >> (2 * k)) & 3;
  return (low | (high << 4)) - 32;
}

}  // namespace

void quantize_row_q6_k_ref(const float* x, void* y, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  for (std::size_t i = 0; i < n / qk; ++i, x += qk) {
    BlockQ6_K b{};
    std::int8_t L[256];
    float scales[16];
    float max_scale = 0.0f;
    float max_abs_scale = 0.0f;
    for (int s = 0; s < 16; ++s) {
      scales[s] = detail::search_scale_symmetric(16, 32, x + 16 * s, L + 16 * s);
      const float abs_scale = std::fabs(scales[s]);
      // Strict >: the first sub-block of largest magnitude wins, and max_scale keeps its sign.
      if (abs_scale > max_abs_scale) {
        max_abs_scale = abs_scale;
        max_scale = scales[s];
      }
    }
    if (max_abs_scale < 1e-15f) {  // stored as 210 zero bytes
      store_block(y, i, b);
      continue;
    }
    // The chosen scale maps to -128: with max_scale = 0.5, iscale = -256 and d = -1/512, so a
    // scale of -0.25 becomes 64; min caps the +128 that an opposite scale of equal magnitude would
    // give.
    const float iscale = -128.0f / max_scale;
    b.d = f32_to_f16(1.0f / iscale);
    for (int s = 0; s < 16; ++s) {
      b.scales[s] = static_cast<std::int8_t>(std::min(127, nearest_even(iscale * scales[s])));
    }
    for (int s = 0; s < 16; ++s) {
      // Uses the fp16-rounded d and the int8 scale, the exact factor dequantisation applies, so
      // rounding in them does not shift the levels.
      const float d = f16_to_f32(b.d) * static_cast<float>(b.scales[s]);
      if (d == 0.0f) continue;  // keep the search's levels
      for (int l = 0; l < 16; ++l) {
        const int q = std::clamp(nearest_even(x[16 * s + l] / d), -32, 31);
        // Stored offset by 32 into 0..63; level_q6_k subtracts the 32 again.
        L[16 * s + l] = static_cast<std::int8_t>(q + 32);
      }
    }
    for (int h = 0; h < 2; ++h) {
      const std::int8_t* Lh = L + 128 * h;
      for (int l = 0; l < 32; ++l) {
        const auto q1 = static_cast<std::uint8_t>(Lh[l]);
        const auto q2 = static_cast<std::uint8_t>(Lh[l + 32]);
        const auto q3 = static_cast<std::uint8_t>(Lh[l + 64]);
        const auto q4 = static_cast<std::uint8_t>(Lh[l + 96]);
        // q1..q4 are elements 128h + l, +32, +64 and +96 (k = 0..3). k = 0 and 2 share ql[64h +
        // l], and k = 1 and 3 share ql[64h + 32 + l]. qh[32h + l] holds their top two bits at bits
        // 2k.
        b.ql[64 * h + l] = static_cast<std::uint8_t>((q1 & 0x0F) | ((q3 & 0x0F) << 4));
        b.ql[64 * h + 32 + l] = static_cast<std::uint8_t>((q2 & 0x0F) | ((q4 & 0x0F) << 4));
        b.qh[32 * h + l] =
            static_cast<std::uint8_t>((q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6));
      }
    }
    store_block(y, i, b);
  }
}

void dequantize_row_q6_k_ref(const void* x, float* y, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  for (std::size_t i = 0; i < n / qk; ++i, y += qk) {
    const auto b = load_block<BlockQ6_K>(x, i);
    const float d = f16_to_f32(b.d);
    for (int e = 0; e < 256; ++e) {
      y[e] = (d * static_cast<float>(b.scales[e / 16])) * static_cast<float>(level_q6_k(b, e));
    }
  }
}

float dot_q6_k_ref(const void* w, const void* a, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  float lanes[8] = {};
  for (std::size_t i = 0; i < n / qk; ++i) {
    const auto x = load_block<BlockQ6_K>(w, i);
    const auto y = load_block<BlockQ8_K>(a, i);
    int sums[8] = {};
    for (int e = 0; e < 256; ++e) sums[e % 8] += x.scales[e / 16] * (level_q6_k(x, e) * y.qs[e]);
    const float dd = f16_to_f32(x.d) * y.d;
    for (int l = 0; l < 8; ++l) lanes[l] += dd * static_cast<float>(sums[l]);
  }
  float acc = 0.0f;
  for (float lane : lanes) acc += lane;
  return acc;
}

}  // namespace tensor::quant
