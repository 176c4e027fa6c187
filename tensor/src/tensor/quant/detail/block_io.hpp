#pragma once
// Helpers shared by the block kernels: alignment-free block access and the
// rounding rule of the K-type quantisers.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tensor::quant::detail {

// Blocks are read and written through memcpy so that rows may start at any
// address (a GGUF tensor is only 32-byte aligned at its start, and tests use
// odd addresses on purpose).
template <class Block>
inline Block load_block(const void* base, std::size_t index) noexcept {
  Block b;
  std::memcpy(&b, static_cast<const std::byte*>(base) + index * sizeof(Block), sizeof(Block));
  return b;
}

template <class Block>
inline void store_block(void* base, std::size_t index, const Block& b) noexcept {
  std::memcpy(static_cast<std::byte*>(base) + index * sizeof(Block), &b, sizeof(Block));
}

// Nearest integer, halves to even, computed as the published K-type
// quantisers do: add 1.5 * 2^23 in f32 and read the sum's low mantissa bits.
// Equal to rintf for |v| <= 2^22; every caller stays far inside that range.
inline int nearest_even(float v) noexcept {
  const float sum = v + 12582912.0f;
  return static_cast<int>(std::bit_cast<std::uint32_t>(sum) & 0x007FFFFFu) - 0x00400000;
}

}  // namespace tensor::quant::detail
