#pragma once
// Q6_K: 256-element super-block of sixteen 16-element sub-blocks, 6-bit
// signed levels, int8 sub-block scales, fp16 d at the end. Partner: Q8_K.
//
// Preconditions: n is a multiple of 256; pointers may have any alignment.
#include <cstddef>
#include <cstdint>

namespace tensor::quant {

// Element e: y = (d * sc[e / 16]) * q, q = (low | high << 4) - 32. For half h
// and l = 0..31 (A = 64h, B = 32h): element 128h + 32k + l takes its low bits
// from ql[A + l] (k = 0, 2) or ql[A + 32 + l] (k = 1, 3), low nibble for
// k < 2, high nibble otherwise, and its high bits from bits 2k..2k+1 of qh[B + l].
struct BlockQ6_K {
  std::uint8_t ql[128];
  std::uint8_t qh[64];
  std::int8_t scales[16];
  std::uint16_t d;  // fp16
};
static_assert(sizeof(BlockQ6_K) == 210);

void quantize_row_q6_k_ref(const float* x, void* y, std::size_t n) noexcept;
void dequantize_row_q6_k_ref(const void* x, float* y, std::size_t n) noexcept;
// Eight float lanes as dot_q4_k_ref, without a mins term.
float dot_q6_k_ref(const void* w, const void* a, std::size_t n) noexcept;

}  // namespace tensor::quant
