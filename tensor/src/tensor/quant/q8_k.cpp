/*
 * Converts f32 rows to Q8_K super-blocks and back, and dots two Q8_K rows; the bsums it fills are
 * what the K-type dot products read for their min terms.
 */
#include "tensor/quant/q8_k.hpp"

#include <algorithm>
#include <cmath>

#include "tensor/quant/detail/block_io.hpp"

namespace tensor::quant {

using detail::load_block;
using detail::nearest_even;
using detail::store_block;

void quantize_row_q8_k_ref(const float* x, void* y, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  for (std::size_t i = 0; i < n / qk; ++i, x += qk) {
    BlockQ8_K b{};  // an all-zero super-block keeps zero bsums
    float amax = 0.0f;
    float max = 0.0f;
    for (std::size_t j = 0; j < qk; ++j) {
      const float ax = std::fabs(x[j]);
      if (ax > amax) {
        amax = ax;
        max = x[j];
      }
    }
    // When every element is zero, d stays 0 and dequantisation yields zeros.
    if (amax != 0.0f) {
      // The extreme element maps to -127 and the rest fall in -127..127: max = 2.54 gives iscale =
      // -50, so 1.0 becomes -50 and d = -0.02.
      const float iscale = -127.0f / max;
      for (std::size_t j = 0; j < qk; ++j) {
        b.qs[j] = static_cast<std::int8_t>(std::min(127, nearest_even(iscale * x[j])));
      }
      for (std::size_t g = 0; g < qk / 16; ++g) {
        int sum = 0;
        for (std::size_t l = 0; l < 16; ++l) sum += b.qs[16 * g + l];
        // Sixteen int8 values sum to at most 2032 in magnitude, so int16 holds them.
        b.bsums[g] = static_cast<std::int16_t>(sum);
      }
      b.d = 1.0f / iscale;
    }
    store_block(y, i, b);
  }
}

void dequantize_row_q8_k_ref(const void* x, float* y, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  for (std::size_t i = 0; i < n / qk; ++i, y += qk) {
    const auto b = load_block<BlockQ8_K>(x, i);
    for (std::size_t j = 0; j < qk; ++j) y[j] = b.d * static_cast<float>(b.qs[j]);
  }
}

float dot_q8_k_ref(const void* w, const void* a, std::size_t n) noexcept {
  constexpr std::size_t qk = super_block_elems;
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / qk; ++i) {
    const auto x = load_block<BlockQ8_K>(w, i);
    const auto y = load_block<BlockQ8_K>(a, i);
    int s = 0;
    // Exact in int: at most 256 * 128 * 128 in magnitude.
    for (std::size_t j = 0; j < qk; ++j) s += x.qs[j] * y.qs[j];
    acc = acc + static_cast<float>(s) * (x.d * y.d);
  }
  return acc;
}

}  // namespace tensor::quant
