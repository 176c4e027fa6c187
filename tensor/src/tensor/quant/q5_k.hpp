#pragma once
// Q5_K: as Q4_K with 5-bit levels; the fifth bits live in qh. Partner: Q8_K.
//
// Preconditions: n is a multiple of 256; pointers may have any alignment.
#include <cstddef>
#include <cstdint>

namespace tensor::quant {

// Sub-block j: y = (d * sc[j]) * q - dmin * m[j]. Element 64c + l takes the low
// nibble of qs[32c + l] plus 16 if bit 2c of qh[l] is set; element 64c + 32 + l
// the high nibble plus 16 if bit 2c + 1 of qh[l] is set.
struct BlockQ5_K {
  std::uint16_t d;     // fp16
  std::uint16_t dmin;  // fp16
  std::uint8_t scales[12];
  std::uint8_t qh[32];
  std::uint8_t qs[128];
};
static_assert(sizeof(BlockQ5_K) == 176);

void quantize_row_q5_k_ref(const float* x, void* y, std::size_t n) noexcept;
void dequantize_row_q5_k_ref(const void* x, float* y, std::size_t n) noexcept;
// Accumulation order as dot_q4_k_ref.
float dot_q5_k_ref(const void* w, const void* a, std::size_t n) noexcept;

}  // namespace tensor::quant
