/*
 * Fits quantisation levels for the K-type quantisers by trying a small grid of inverse scales and
 * keeping the fit with the least weighted squared error. The asymmetric search fits a scale and a
 * non-positive offset by least squares, and the symmetric search fits a scale alone, weighting
 * each value by its square. The super-block routine runs the asymmetric search on eight 32-element
 * sub-blocks, rounds their scales and offsets to 6 bits, packs them, then re-rounds every level
 * against the stored values.
 */
#include "tensor/quant/detail/k_search.hpp"

#include <algorithm>
#include <cmath>

#include "tensor/half.hpp"
#include "tensor/quant/detail/block_io.hpp"

namespace tensor::quant::detail {

float search_scale_min(int n, int nmax, const float* x, const float* w, std::uint8_t* L,
                       float& offs, float rmin, float rdelta, int nstep) noexcept {
  float min = x[0];
  float max = x[0];
  float sum_w = w[0];
  float sum_x = sum_w * x[0];
  for (int i = 1; i < n; ++i) {
    if (x[i] < min) min = x[i];
    if (x[i] > max) max = x[i];
    sum_w += w[i];
    sum_x += w[i] * x[i];
  }
  // The offset is clamped so it is never negative. Only an all-equal block with no positive value
  // reaches the early return: all values -3 give levels 0, scale 0 and offs 3.
  if (min > 0) min = 0;
  if (max == min) {
    std::fill(L, L + n, std::uint8_t{0});
    offs = -min;
    return 0.0f;
  }
  float iscale = static_cast<float>(nmax) / (max - min);
  float scale = 1.0f / iscale;
  float best = 0.0f;
  for (int i = 0; i < n; ++i) {
    const int l = std::clamp(nearest_even(iscale * (x[i] - min)), 0, nmax);
    L[i] = static_cast<std::uint8_t>(l);
    const float diff = scale * static_cast<float>(l) + min - x[i];
    best += w[i] * (diff * diff);
  }
  std::uint8_t aux[256];  // n <= 256
  // Each trial moves the grid by rdelta per step from nmax + rmin, re-rounds levels into aux and
  // solves the weighted 2x2 least-squares system. D is zero when every level is the same, and such
  // trials are skipped.
  for (int k = 0; k <= nstep; ++k) {
    iscale = (rmin + rdelta * static_cast<float>(k) + static_cast<float>(nmax)) / (max - min);
    float sum_l = 0.0f;
    float sum_l2 = 0.0f;
    float sum_xl = 0.0f;
    for (int i = 0; i < n; ++i) {
      const int l = std::clamp(nearest_even(iscale * (x[i] - min)), 0, nmax);
      aux[i] = static_cast<std::uint8_t>(l);
      const float fl = static_cast<float>(l);
      sum_l += w[i] * fl;
      sum_l2 += w[i] * fl * fl;
      sum_xl += w[i] * fl * x[i];
    }
    const float D = sum_w * sum_l2 - sum_l * sum_l;
    if (D > 0) {
      float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
      float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
      // A positive fitted min would mean a negative offset, so the min is pinned to 0 and the
      // scale is refitted through the origin.
      if (this_min > 0) {
        this_min = 0;
        this_scale = sum_xl / sum_l2;
      }
      float err = 0.0f;
      for (int i = 0; i < n; ++i) {
        const float diff = this_scale * static_cast<float>(aux[i]) + this_min - x[i];
        err += w[i] * (diff * diff);
      }
      if (err < best) {
        std::copy(aux, aux + n, L);
        best = err;
        scale = this_scale;
        min = this_min;
      }
    }
  }
  offs = -min;
  return scale;
}

float search_scale_symmetric(int n, int nmax, const float* x, std::int8_t* L) noexcept {
  float max = 0.0f;
  float amax = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float ax = std::fabs(x[i]);
    if (ax > amax) {
      amax = ax;
      max = x[i];
    }
  }
  if (amax < 1e-15f) {
    std::fill(L, L + n, std::int8_t{0});
    return 0.0f;
  }
  // With iscale = -nmax / max, the largest-magnitude value lands on -nmax: nmax 32 and max 4 give
  // iscale -8, so 4 maps to level -32, stored as L 0.
  const auto level = [nmax](float v) { return std::clamp(nearest_even(v), -nmax, nmax - 1); };
  float iscale = static_cast<float>(-nmax) / max;
  float sum_lx = 0.0f;
  float sum_l2 = 0.0f;
  for (int i = 0; i < n; ++i) {
    const int l = level(iscale * x[i]);
    L[i] = static_cast<std::int8_t>(l + nmax);
    const float w = x[i] * x[i];
    const float fl = static_cast<float>(l);
    sum_lx += w * x[i] * fl;
    sum_l2 += w * fl * fl;
  }
  float scale = sum_l2 != 0.0f ? sum_lx / sum_l2 : 0.0f;
  // best is sum_lx^2 / sum_l2. The trial test cross-multiplies to avoid a division, and a larger
  // value means a smaller weighted error.
  float best = scale * sum_lx;
  for (int k = -9; k <= 9; ++k) {
    if (k == 0) continue;
    iscale = -(static_cast<float>(nmax) + 0.1f * static_cast<float>(k)) / max;
    sum_lx = 0.0f;
    sum_l2 = 0.0f;
    for (int i = 0; i < n; ++i) {
      const float w = x[i] * x[i];
      const float fl = static_cast<float>(level(iscale * x[i]));
      sum_lx += w * x[i] * fl;
      sum_l2 += w * fl * fl;
    }
    if (sum_l2 > 0 && sum_lx * sum_lx > best * sum_l2) {
      for (int i = 0; i < n; ++i) L[i] = static_cast<std::int8_t>(nmax + level(iscale * x[i]));
      scale = sum_lx / sum_l2;
      best = scale * sum_lx;
    }
  }
  return scale;
}

void pack_scale_min(const std::uint8_t (&sc)[8], const std::uint8_t (&m)[8],
                    std::uint8_t (&packed)[12]) noexcept {
  // Every input must be below 64. For example, sc[5] = 45 puts 13 in the low nibble of byte 9 and
  // 2 in bits 6-7 of byte 1.
  for (int j = 0; j < 4; ++j) {
    packed[j] = sc[j];
    packed[j + 4] = m[j];
  }
  for (int j = 4; j < 8; ++j) {
    packed[j + 4] = static_cast<std::uint8_t>((sc[j] & 0x0F) | ((m[j] & 0x0F) << 4));
    packed[j - 4] |= static_cast<std::uint8_t>((sc[j] >> 4) << 6);
    packed[j] |= static_cast<std::uint8_t>((m[j] >> 4) << 6);
  }
}

void quantize_super_block_scale_min(const float* x, int nmax, float rmin, int nstep,
                                    std::uint16_t& d, std::uint16_t& dmin,
                                    std::uint8_t (&scales)[12], std::uint8_t (&L)[256]) noexcept {
  float sub_scale[8];
  float sub_offs[8];
  float max_scale = 0.0f;
  float max_offs = 0.0f;
  for (int j = 0; j < 8; ++j) {
    const float* v = x + 32 * j;
    float sum_x2 = 0.0f;
    for (int l = 0; l < 32; ++l) sum_x2 += v[l] * v[l];
    const float av_x = std::sqrt(sum_x2 / 32.0f);
    float w[32];
    // Each weight is the sub-block's root-mean-square plus the element's own magnitude.
    for (int l = 0; l < 32; ++l) w[l] = av_x + std::fabs(v[l]);
    sub_scale[j] = search_scale_min(32, nmax, v, w, L + 32 * j, sub_offs[j], rmin, 0.1f, nstep);
    if (sub_scale[j] > max_scale) max_scale = sub_scale[j];
    if (sub_offs[j] > max_offs) max_offs = sub_offs[j];
  }
  // The largest sub-block scale and the largest offset map to 63, and the others are scaled in
  // proportion.
  const float inv_scale = max_scale > 0 ? 63.0f / max_scale : 0.0f;
  const float inv_offs = max_offs > 0 ? 63.0f / max_offs : 0.0f;
  std::uint8_t sc[8];
  std::uint8_t m[8];
  for (int j = 0; j < 8; ++j) {
    // Conversion to a byte wraps, as in the reference, before the clamp to 63.
    sc[j] = std::min<std::uint8_t>(63, static_cast<std::uint8_t>(nearest_even(inv_scale * sub_scale[j])));
    m[j] = std::min<std::uint8_t>(63, static_cast<std::uint8_t>(nearest_even(inv_offs * sub_offs[j])));
  }
  pack_scale_min(sc, m, scales);
  d = f32_to_f16(max_scale / 63.0f);
  dmin = f32_to_f16(max_offs / 63.0f);

  // Re-quantise against the stored (fp16, 6-bit) scales. A sub-block whose
  // stored scale is 0 keeps the search's levels.
  for (int j = 0; j < 8; ++j) {
    std::uint8_t s;
    std::uint8_t mm;
    // This reads the packed bytes, so pack_scale_min must run first; the levels then match what
    // the stored fp16 and 6-bit values reconstruct.
    unpack_scale_min(j, scales, s, mm);
    const float dj = f16_to_f32(d) * static_cast<float>(s);
    if (dj == 0.0f) continue;
    const float mj = f16_to_f32(dmin) * static_cast<float>(mm);
    for (int l = 0; l < 32; ++l) {
      L[32 * j + l] = static_cast<std::uint8_t>(std::clamp(nearest_even((x[32 * j + l] + mj) / dj), 0, nmax));
    }
  }
}

}  // namespace tensor::quant::detail
