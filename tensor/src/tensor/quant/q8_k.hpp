#pragma once
// Q8_K: the 256-element 8-bit super-block, the activation partner of the K
// weight types (and, in this library, a weight type of its own: Q8_K times
// Q8_K is acc + S * (dw * da) per super-block, S the exact int32 sum).
//
// Preconditions: n is a multiple of 256; pointers may have any alignment.
#include <cstddef>
#include <cstdint>

namespace tensor::quant {

inline constexpr std::size_t super_block_elems = 256;

// y = d * q. d is f32; the extreme element becomes -127, so d is negative when
// that element is positive. bsums[g] = sum of qs[16g .. 16g + 15].
struct BlockQ8_K {
  float d;
  std::int8_t qs[256];
  std::int16_t bsums[16];
};
static_assert(sizeof(BlockQ8_K) == 292);

void quantize_row_q8_k_ref(const float* x, void* y, std::size_t n) noexcept;
void dequantize_row_q8_k_ref(const void* x, float* y, std::size_t n) noexcept;
float dot_q8_k_ref(const void* w, const void* a, std::size_t n) noexcept;

}  // namespace tensor::quant
