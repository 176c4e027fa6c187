#pragma once
// The scale searches of the K-type quantisers, as the published reference
// quantisers run them (f32, fixed order).
#include <cstdint>

namespace tensor::quant::detail {

// Search A: asymmetric scale and offset for n values x with weights w, levels
// L in [0, nmax]. Returns the scale; offs receives the amount subtracted (>= 0).
// Tries nstep + 1 scales (rmin + rdelta * k + nmax) / (max - min) after the
// plain one and keeps the least weighted squared error.
float search_scale_min(int n, int nmax, const float* x, const float* w, std::uint8_t* L,
                       float& offs, float rmin, float rdelta, int nstep) noexcept;

// Search B: symmetric scale for n values, levels L = l + nmax with l in
// [-nmax, nmax - 1], weights x^2. Values below 1e-15 in magnitude count as a
// zero block (all L = 0, scale 0).
float search_scale_symmetric(int n, int nmax, const float* x, std::int8_t* L) noexcept;

// The 12-byte packing of eight 6-bit scales and eight 6-bit mins (Q4_K, Q5_K).
void pack_scale_min(const std::uint8_t (&sc)[8], const std::uint8_t (&m)[8],
                    std::uint8_t (&packed)[12]) noexcept;
inline void unpack_scale_min(int j, const std::uint8_t* packed, std::uint8_t& sc,
                             std::uint8_t& m) noexcept {
  if (j < 4) {
    sc = packed[j] & 63;
    m = packed[j + 4] & 63;
  } else {
    sc = static_cast<std::uint8_t>((packed[j + 4] & 0x0F) | ((packed[j - 4] >> 6) << 4));
    m = static_cast<std::uint8_t>((packed[j + 4] >> 4) | ((packed[j] >> 6) << 4));
  }
}

// Shared by Q4_K and Q5_K: searches the eight 32-element sub-blocks of one
// super-block x[0..255] (levels in [0, nmax]), quantises the sub-block scales
// and mins to 6 bits, and re-quantises every level against the stored values.
// Writes d, dmin (fp16), the packed scales and L[256].
void quantize_super_block_scale_min(const float* x, int nmax, float rmin, int nstep,
                                    std::uint16_t& d, std::uint16_t& dmin,
                                    std::uint8_t (&scales)[12], std::uint8_t (&L)[256]) noexcept;

}  // namespace tensor::quant::detail
