#pragma once
// Q4_K: 256-element super-block of eight 32-element sub-blocks, 4-bit levels,
// 6-bit sub-block scales and mins. Partner for the dot product: Q8_K.
//
// Preconditions: n is a multiple of 256; pointers may have any alignment.
#include <cstddef>
#include <cstdint>

namespace tensor::quant {

// Sub-block j: y = (d * sc[j]) * q - dmin * m[j]. Elements 64c + l and
// 64c + 32 + l (c = 0..3, l = 0..31) are the low and high nibble of qs[32c + l].
struct BlockQ4_K {
  std::uint16_t d;     // fp16 scale of the sub-block scales
  std::uint16_t dmin;  // fp16 scale of the sub-block mins
  std::uint8_t scales[12];
  std::uint8_t qs[128];
};
static_assert(sizeof(BlockQ4_K) == 144);

void quantize_row_q4_k_ref(const float* x, void* y, std::size_t n) noexcept;
void dequantize_row_q4_k_ref(const void* x, float* y, std::size_t n) noexcept;
// Eight float lanes persist across super-blocks (element p adds to lane p % 8),
// the mins term is subtracted from one accumulator per super-block, and the
// lanes are added to it in order at the end.
float dot_q4_k_ref(const void* w, const void* a, std::size_t n) noexcept;

}  // namespace tensor::quant
