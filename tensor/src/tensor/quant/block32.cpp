/*
 * Converts f32 rows into 32-element quantised blocks of six formats, decodes them back, and
 * computes dot products on the packed blocks. Each quantiser finds a per-block scale (and, for the
 * _1 formats, a minimum), stores it as fp16 and packs the quants. The dequantisers invert this
 * using the fp16-decoded values. Each dot product pairs a weight row with a Q8_0 or Q8_1
 * activation row, forms an exact integer sum per block and folds it into one f32 accumulator.
 * Blocks move only through store_block and load_block, by block index.
 */
#include "tensor/quant/block32.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "tensor/half.hpp"
#include "tensor/quant/detail/block_io.hpp"

// Every expression below follows the published reference quantisers and
// scalar dot products operation for operation (f32, no contraction); the
// bracketing is part of the format.

namespace tensor::quant {

using detail::load_block;
using detail::store_block;

namespace {

// Every loop runs n / qk times, so any tail of n % 32 elements is neither read nor written.
constexpr std::size_t qk = block32_elems;

// Scale search shared by Q8_0 and Q8_1: d = amax / 127, quants round halves
// away from zero with the unrounded f32 1/d.
float q8_scale(const float* x, float& id) noexcept {
  float amax = 0.0f;
  for (std::size_t j = 0; j < qk; ++j) amax = std::max(amax, std::fabs(x[j]));
  const float d = amax / 127.0f;
  // Example: amax 254 gives d = 2 and id = 0.5, so x = 3 becomes 1.5 and rounds to 2. An all-zero
  // block gives d = 0 and id = 0, so every quant is 0 rather than the result of dividing by zero.
  id = d != 0.0f ? 1.0f / d : 0.0f;
  return d;
}

// First strict maximum of |x|: returns the signed value of the earliest element
// of largest magnitude (0 for an all-zero block).
float signed_absmax(const float* x) noexcept {
  float amax = 0.0f;
  float max = 0.0f;
  for (std::size_t j = 0; j < qk; ++j) {
    const float v = x[j];
    // The strict < keeps the earlier element on ties, so {3, -3, ...} returns 3. The sign is kept
    // because Q4_0 and Q5_0 divide it by a negative constant, which fixes which end of the range
    // the extreme element lands on.
    if (amax < std::fabs(v)) {
      amax = std::fabs(v);
      max = v;
    }
  }
  return max;
}

void min_max(const float* x, float& min, float& max) noexcept {
  // Any finite element overwrites both starting values, so a finite block always yields a real min
  // and max.
  min = FLT_MAX;
  max = -FLT_MAX;
  for (std::size_t j = 0; j < qk; ++j) {
    if (x[j] < min) min = x[j];
    if (x[j] > max) max = x[j];
  }
}

std::uint32_t load_qh(const std::uint8_t (&qh)[4]) noexcept {
  // Assembles the four bytes as little-endian whatever the host byte order, matching the block
  // layout; store_qh is the exact inverse.
  return static_cast<std::uint32_t>(qh[0]) | static_cast<std::uint32_t>(qh[1]) << 8 |
         static_cast<std::uint32_t>(qh[2]) << 16 | static_cast<std::uint32_t>(qh[3]) << 24;
}

void store_qh(std::uint8_t (&qh)[4], std::uint32_t v) noexcept {
  // Byte i receives bits 8i to 8i+7 of v.
  for (int i = 0; i < 4; ++i) qh[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- quantisation --------------------------------------------------------

void quantize_row_q8_0_ref(const float* x, void* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, x += qk) {
    BlockQ8_0 b;
    float id;
    const float d = q8_scale(x, id);
    b.d = f32_to_f16(d);
    // std::round rounds halves away from zero; the element of largest magnitude lands at ±127.
    for (std::size_t j = 0; j < qk; ++j) b.qs[j] = static_cast<std::int8_t>(std::round(x[j] * id));
    store_block(y, i, b);
  }
}

void quantize_row_q8_1_ref(const float* x, void* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, x += qk) {
    BlockQ8_1 b;
    float id;
    const float d = q8_scale(x, id);
    b.d = f32_to_f16(d);
    int sum = 0;
    for (std::size_t j = 0; j < qk; ++j) {
      b.qs[j] = static_cast<std::int8_t>(std::round(x[j] * id));
      sum += b.qs[j];
    }
    // s is d times the quant sum, the dequantised block sum. Example: sum 10 and d 0.5 store 5.
    // dot_q4_1_ref and dot_q5_1_ref use it for their offset term.
    b.s = f32_to_f16(static_cast<float>(sum) * d);
    store_block(y, i, b);
  }
}

void quantize_row_q4_0_ref(const float* x, void* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, x += qk) {
    BlockQ4_0 b;
    const float d = signed_absmax(x) / -8.0f;  // the extreme element maps to -8
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    b.d = f32_to_f16(d);
    for (std::size_t j = 0; j < qk / 2; ++j) {
      const float x0 = x[j] * id;
      const float x1 = x[qk / 2 + j] * id;
      // Adding 8.5 keeps the value positive, so truncation rounds to nearest. Trace with extreme
      // -4: d = 0.5 and id = 2, so -4 becomes -8 + 8.5 = 0.5, which stores 0. An element +4 gives
      // 16.5, truncated to 16 and clamped to 15. Zero stores 8.
      const auto q0 = std::min<int>(15, static_cast<int>(x0 + 8.5f));
      const auto q1 = std::min<int>(15, static_cast<int>(x1 + 8.5f));
      b.qs[j] = static_cast<std::uint8_t>(q0 | (q1 << 4));
    }
    store_block(y, i, b);
  }
}

void quantize_row_q4_1_ref(const float* x, void* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, x += qk) {
    BlockQ4_1 b;
    float min, max;
    min_max(x, min, max);
    // min maps to quant 0 and max to 15. Example: min -1 and max 2 give d = 0.2 and id = 5, so 2
    // becomes 15.5, which stores 15, and -1 becomes 0.5, which stores 0.
    const float d = (max - min) / 15.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    b.d = f32_to_f16(d);
    b.m = f32_to_f16(min);
    for (std::size_t j = 0; j < qk / 2; ++j) {
      const float x0 = (x[j] - min) * id;
      const float x1 = (x[qk / 2 + j] - min) * id;
      const auto q0 = std::min<int>(15, static_cast<int>(x0 + 0.5f));
      const auto q1 = std::min<int>(15, static_cast<int>(x1 + 0.5f));
      b.qs[j] = static_cast<std::uint8_t>(q0 | (q1 << 4));
    }
    store_block(y, i, b);
  }
}

void quantize_row_q5_0_ref(const float* x, void* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, x += qk) {
    BlockQ5_0 b;
    // Same scheme as Q4_0 with 5 bits: the extreme element maps to -16, and quants after +16.5 and
    // the clamp lie in 0..31.
    const float d = signed_absmax(x) / -16.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    b.d = f32_to_f16(d);
    std::uint32_t qh = 0;
    for (std::size_t j = 0; j < qk / 2; ++j) {
      const float x0 = x[j] * id;
      const float x1 = x[qk / 2 + j] * id;
      const auto q0 = static_cast<std::uint32_t>(std::min<int>(31, static_cast<int>(x0 + 16.5f)));
      const auto q1 = static_cast<std::uint32_t>(std::min<int>(31, static_cast<int>(x1 + 16.5f)));
      b.qs[j] = static_cast<std::uint8_t>((q0 & 0x0F) | ((q1 & 0x0F) << 4));
      // The low four bits go into the nibbles. Bit 4 of element j goes to qh bit j, and bit 4 of
      // element j + 16 goes to qh bit j + 16.
      qh |= ((q0 & 0x10u) >> 4) << j;
      qh |= ((q1 & 0x10u) >> 4) << (j + qk / 2);
    }
    store_qh(b.qh, qh);
    store_block(y, i, b);
  }
}

void quantize_row_q5_1_ref(const float* x, void* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, x += qk) {
    BlockQ5_1 b;
    float min, max;
    min_max(x, min, max);
    // The range is split into 31 steps so that min stores 0 and max stores 31.
    const float d = (max - min) / 31.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    b.d = f32_to_f16(d);
    b.m = f32_to_f16(min);
    std::uint32_t qh = 0;
    for (std::size_t j = 0; j < qk / 2; ++j) {
      const float x0 = (x[j] - min) * id;
      const float x1 = (x[qk / 2 + j] - min) * id;
      // No upper clamp: for finite input the value cannot pass 31.
      const auto q0 = static_cast<std::uint32_t>(static_cast<std::uint8_t>(x0 + 0.5f));
      const auto q1 = static_cast<std::uint32_t>(static_cast<std::uint8_t>(x1 + 0.5f));
      b.qs[j] = static_cast<std::uint8_t>((q0 & 0x0F) | ((q1 & 0x0F) << 4));
      qh |= ((q0 & 0x10u) >> 4) << j;
      qh |= ((q1 & 0x10u) >> 4) << (j + qk / 2);
    }
    store_qh(b.qh, qh);
    store_block(y, i, b);
  }
}

// ---- dequantisation ------------------------------------------------------

void dequantize_row_q8_0_ref(const void* x, float* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, y += qk) {
    const auto b = load_block<BlockQ8_0>(x, i);
    const float d = f16_to_f32(b.d);
    for (std::size_t j = 0; j < qk; ++j) y[j] = static_cast<float>(b.qs[j]) * d;
  }
}

void dequantize_row_q8_1_ref(const void* x, float* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, y += qk) {
    const auto b = load_block<BlockQ8_1>(x, i);
    const float d = f16_to_f32(b.d);
    for (std::size_t j = 0; j < qk; ++j) y[j] = static_cast<float>(b.qs[j]) * d;
  }
}

void dequantize_row_q4_0_ref(const void* x, float* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, y += qk) {
    const auto b = load_block<BlockQ4_0>(x, i);
    const float d = f16_to_f32(b.d);
    for (std::size_t j = 0; j < qk / 2; ++j) {
      // Nibbles 0..15 decode to -8..7, so the range is one step wider on the negative side.
      y[j] = static_cast<float>((b.qs[j] & 0x0F) - 8) * d;
      y[j + qk / 2] = static_cast<float>((b.qs[j] >> 4) - 8) * d;
    }
  }
}

void dequantize_row_q4_1_ref(const void* x, float* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, y += qk) {
    const auto b = load_block<BlockQ4_1>(x, i);
    const float d = f16_to_f32(b.d);
    const float m = f16_to_f32(b.m);
    for (std::size_t j = 0; j < qk / 2; ++j) {
      y[j] = static_cast<float>(b.qs[j] & 0x0F) * d + m;
      y[j + qk / 2] = static_cast<float>(b.qs[j] >> 4) * d + m;
    }
  }
}

void dequantize_row_q5_0_ref(const void* x, float* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, y += qk) {
    const auto b = load_block<BlockQ5_0>(x, i);
    const float d = f16_to_f32(b.d);
    const std::uint32_t qh = load_qh(b.qh);
    for (std::size_t j = 0; j < qk / 2; ++j) {
      // Rebuilds each 5-bit quant from its nibble and qh bit j (or j + 16). Subtracting 16 gives
      // -16..15.
      const int q0 = static_cast<int>((b.qs[j] & 0x0Fu) | (((qh >> j) & 1u) << 4));
      const int q1 = static_cast<int>((b.qs[j] >> 4) | (((qh >> (j + 16)) & 1u) << 4));
      y[j] = static_cast<float>(q0 - 16) * d;
      y[j + qk / 2] = static_cast<float>(q1 - 16) * d;
    }
  }
}

void dequantize_row_q5_1_ref(const void* x, float* y, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n / qk; ++i, y += qk) {
    const auto b = load_block<BlockQ5_1>(x, i);
    const float d = f16_to_f32(b.d);
    const float m = f16_to_f32(b.m);
    const std::uint32_t qh = load_qh(b.qh);
    for (std::size_t j = 0; j < qk / 2; ++j) {
      const auto q0 = (b.qs[j] & 0x0Fu) | (((qh >> j) & 1u) << 4);
      const auto q1 = (b.qs[j] >> 4) | (((qh >> (j + 16)) & 1u) << 4);
      y[j] = static_cast<float>(q0) * d + m;
      y[j + qk / 2] = static_cast<float>(q1) * d + m;
    }
  }
}

// ---- dot products ----------------------------------------------------------

float dot_q8_0_ref(const void* w, const void* a, std::size_t n) noexcept {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / qk; ++i) {
    const auto x = load_block<BlockQ8_0>(w, i);
    const auto y = load_block<BlockQ8_0>(a, i);
    int s = 0;
    // Each int8 product is at most 16384 in magnitude, so 32 of them (at most 524288) fit in int
    // without overflow.
    for (std::size_t j = 0; j < qk; ++j) s += x.qs[j] * y.qs[j];
    acc = acc + static_cast<float>(s) * (f16_to_f32(x.d) * f16_to_f32(y.d));
  }
  return acc;
}

float dot_q8_1_ref(const void* w, const void* a, std::size_t n) noexcept {
  // Both sides are symmetric: the s fields are not needed.
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / qk; ++i) {
    const auto x = load_block<BlockQ8_1>(w, i);
    const auto y = load_block<BlockQ8_1>(a, i);
    int s = 0;
    for (std::size_t j = 0; j < qk; ++j) s += x.qs[j] * y.qs[j];
    acc = acc + static_cast<float>(s) * (f16_to_f32(x.d) * f16_to_f32(y.d));
  }
  return acc;
}

float dot_q4_0_ref(const void* w, const void* a, std::size_t n) noexcept {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / qk; ++i) {
    const auto x = load_block<BlockQ4_0>(w, i);
    const auto y = load_block<BlockQ8_0>(a, i);
    int s0 = 0;
    int s1 = 0;
    for (std::size_t j = 0; j < qk / 2; ++j) {
      s0 += ((x.qs[j] & 0x0F) - 8) * y.qs[j];
      s1 += ((x.qs[j] >> 4) - 8) * y.qs[j + qk / 2];
    }
    // Evaluated as (S * dw) * da, left to right. Because f32 rounding depends on bracketing,
    // reordering this changes results relative to the other kernels' forms.
    acc = acc + static_cast<float>(s0 + s1) * f16_to_f32(x.d) * f16_to_f32(y.d);
  }
  return acc;
}

float dot_q4_1_ref(const void* w, const void* a, std::size_t n) noexcept {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / qk; ++i) {
    const auto x = load_block<BlockQ4_1>(w, i);
    const auto y = load_block<BlockQ8_1>(a, i);
    int s = 0;
    for (std::size_t j = 0; j < qk / 2; ++j) {
      s += (x.qs[j] & 0x0F) * y.qs[j];
      s += (x.qs[j] >> 4) * y.qs[j + qk / 2];
    }
    // Σ(q·dw + mw)(qa·da) expands to dw·da·Σq·qa + mw·da·Σqa. The second term is mw·sa because the
    // activation's s stores da·Σqa, so only the unsigned quant products need summing.
    acc = acc + ((f16_to_f32(x.d) * f16_to_f32(y.d)) * static_cast<float>(s) +
                 f16_to_f32(x.m) * f16_to_f32(y.s));
  }
  return acc;
}

float dot_q5_0_ref(const void* w, const void* a, std::size_t n) noexcept {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / qk; ++i) {
    const auto x = load_block<BlockQ5_0>(w, i);
    const auto y = load_block<BlockQ8_0>(a, i);
    const std::uint32_t qh = load_qh(x.qh);
    int s = 0;
    for (std::size_t j = 0; j < qk / 2; ++j) {
      // Subtracting 16 before multiplying makes the integer sum cover the signed values. Q5_1
      // instead keeps unsigned quants and adds its offset through m * s.
      const int q0 = static_cast<int>((x.qs[j] & 0x0Fu) | (((qh >> j) & 1u) << 4)) - 16;
      const int q1 = static_cast<int>((x.qs[j] >> 4) | (((qh >> (j + 16)) & 1u) << 4)) - 16;
      s += q0 * y.qs[j] + q1 * y.qs[j + qk / 2];
    }
    acc = acc + (f16_to_f32(x.d) * f16_to_f32(y.d)) * static_cast<float>(s);
  }
  return acc;
}

float dot_q5_1_ref(const void* w, const void* a, std::size_t n) noexcept {
  float acc = 0.0f;
  for (std::size_t i = 0; i < n / qk; ++i) {
    const auto x = load_block<BlockQ5_1>(w, i);
    const auto y = load_block<BlockQ8_1>(a, i);
    const std::uint32_t qh = load_qh(x.qh);
    int s = 0;
    for (std::size_t j = 0; j < qk / 2; ++j) {
      const auto q0 = static_cast<int>((x.qs[j] & 0x0Fu) | (((qh >> j) & 1u) << 4));
      const auto q1 = static_cast<int>((x.qs[j] >> 4) | (((qh >> (j + 16)) & 1u) << 4));
      s += q0 * y.qs[j] + q1 * y.qs[j + qk / 2];
    }
    // Same offset expansion as dot_q4_1_ref, with 5-bit quants in 0..31.
    acc = acc + ((f16_to_f32(x.d) * f16_to_f32(y.d)) * static_cast<float>(s) +
                 f16_to_f32(x.m) * f16_to_f32(y.s));
  }
  return acc;
}

}  // namespace tensor::quant
