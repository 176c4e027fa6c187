#pragma once
// IEEE 754 binary16 ("fp16", stored as a uint16) to and from float. The one
// conversion used everywhere: block scales, F16 tensors, GGUF and safetensors.
// Both directions are exact software conversions that agree with the x86 F16C
// and ARM fcvt instructions on every non-NaN input.
#include <bit>
#include <cstdint>

namespace tensor {

// Exact: every half is representable as a float.
constexpr float fp16_to_f32(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  const std::uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0) {
    // Zero or subnormal: mantissa * 2^-24, exact in float.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return std::bit_cast<float>(sign | std::bit_cast<std::uint32_t>(magnitude));
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// Round to nearest, ties to even. Magnitudes >= 65520 become infinity, values
// below 2^-14 become subnormal halves (multiples of 2^-24), the sign is kept
// (also for zero results), NaN becomes 0x7E00 with the input's sign.
constexpr std::uint16_t f32_to_fp16(float f) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u);  // NaN
  if (magnitude >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // >= 65520
  if (magnitude < 0x38800000u) {
    // Below 2^-14: adding 0.5 (whose ulp is 2^-24) rounds to a multiple of
    // 2^-24 with ties to even; the sum's low bits are the subnormal mantissa.
    const float sum = std::bit_cast<float>(magnitude) + 0.5f;
    return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(sum) - 0x3F000000u));
  }
  // Normal: rebias the exponent and round the 13 dropped mantissa bits to even.
  const std::uint32_t odd = (magnitude >> 13) & 1u;
  const std::uint32_t rounded = magnitude + 0xC8000FFFu + odd;  // (15 - 127) << 23, plus 0xFFF
  return static_cast<std::uint16_t>(sign | (rounded >> 13));
}

}  // namespace tensor
