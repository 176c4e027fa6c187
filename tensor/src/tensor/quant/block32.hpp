#pragma once
// The 32-element block types: Q8_0, Q8_1, Q4_0, Q4_1, Q5_0, Q5_1 (GGML/GGUF
// layouts, little-endian, packed). Scalar reference kernels, bit-identical to
// the published reference arithmetic.
//
// Common preconditions: n is a multiple of 32; a block row of n elements holds
// n / 32 blocks; pointers may have any alignment.
#include <cstddef>
#include <cstdint>

namespace tensor::quant {

inline constexpr std::size_t block32_elems = 32;

// y = q * d
struct BlockQ8_0 {
  std::uint16_t d;  // fp16
  std::int8_t qs[32];
};
static_assert(sizeof(BlockQ8_0) == 34);

// y = q * d; s = fp16(d * sum(qs)) lets offset weights add m * sum(y) cheaply.
struct BlockQ8_1 {
  std::uint16_t d;  // fp16
  std::uint16_t s;  // fp16
  std::int8_t qs[32];
};
static_assert(sizeof(BlockQ8_1) == 36);

// y = (nibble - 8) * d; element j is the low nibble of qs[j], element j + 16 the high one.
struct BlockQ4_0 {
  std::uint16_t d;  // fp16
  std::uint8_t qs[16];
};
static_assert(sizeof(BlockQ4_0) == 18);

// y = nibble * d + m; nibble order as Q4_0.
struct BlockQ4_1 {
  std::uint16_t d;  // fp16
  std::uint16_t m;  // fp16
  std::uint8_t qs[16];
};
static_assert(sizeof(BlockQ4_1) == 20);

// y = (q - 16) * d; q's low 4 bits as Q4_0, bit 4 of element i is bit i of the
// little-endian uint32 qh.
struct BlockQ5_0 {
  std::uint16_t d;  // fp16
  std::uint8_t qh[4];
  std::uint8_t qs[16];
};
static_assert(sizeof(BlockQ5_0) == 22);

// y = q * d + m; bits as Q5_0.
struct BlockQ5_1 {
  std::uint16_t d;  // fp16
  std::uint16_t m;  // fp16
  std::uint8_t qh[4];
  std::uint8_t qs[16];
};
static_assert(sizeof(BlockQ5_1) == 24);

// Quantise n floats x into n / 32 blocks at y.
void quantize_row_q8_0_ref(const float* x, void* y, std::size_t n) noexcept;
void quantize_row_q8_1_ref(const float* x, void* y, std::size_t n) noexcept;
void quantize_row_q4_0_ref(const float* x, void* y, std::size_t n) noexcept;
void quantize_row_q4_1_ref(const float* x, void* y, std::size_t n) noexcept;
void quantize_row_q5_0_ref(const float* x, void* y, std::size_t n) noexcept;
void quantize_row_q5_1_ref(const float* x, void* y, std::size_t n) noexcept;

// Decode n / 32 blocks at x into n floats y.
void dequantize_row_q8_0_ref(const void* x, float* y, std::size_t n) noexcept;
void dequantize_row_q8_1_ref(const void* x, float* y, std::size_t n) noexcept;
void dequantize_row_q4_0_ref(const void* x, float* y, std::size_t n) noexcept;
void dequantize_row_q4_1_ref(const void* x, float* y, std::size_t n) noexcept;
void dequantize_row_q5_0_ref(const void* x, float* y, std::size_t n) noexcept;
void dequantize_row_q5_1_ref(const void* x, float* y, std::size_t n) noexcept;

// Dot product of a weight row w with an activation row a of the partner type
// (Q8_0 for Q8_0, Q4_0, Q5_0; Q8_1 for Q8_1, Q4_1, Q5_1). Blocks in order,
// exact int32 block sums, one f32 accumulator; per block:
//   q8_0, q8_1: acc + S * (dw * da)
//   q4_0:       acc + (S * dw) * da
//   q5_0:       acc + (dw * da) * S
//   q4_1, q5_1: acc + ((dw * da) * S + mw * sa)
float dot_q8_0_ref(const void* w, const void* a, std::size_t n) noexcept;
float dot_q8_1_ref(const void* w, const void* a, std::size_t n) noexcept;
float dot_q4_0_ref(const void* w, const void* a, std::size_t n) noexcept;
float dot_q4_1_ref(const void* w, const void* a, std::size_t n) noexcept;
float dot_q5_0_ref(const void* w, const void* a, std::size_t n) noexcept;
float dot_q5_1_ref(const void* w, const void* a, std::size_t n) noexcept;

}  // namespace tensor::quant
