/*
 * Keeps the tile kernels in a table built at compile time, indexed first by instruction set and
 * then by block type, and hands out entries from it. Only the AVX-512 row is filled, for Q8_0,
 * Q4_0, Q4_K, Q5_K and Q6_K. Every scalar and AVX2 slot stays null, and so does every slot on a
 * build without VTTS_QUANT_X86. A null entry is how callers learn to fall back.
 */
#include "tensor/quant/dot_tile.hpp"

#include <array>

#include "tensor/quant/detail/x86.hpp"

namespace tensor::quant {

#if VTTS_QUANT_X86
namespace detail::x86 {
void dot_tile_q8_0_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t a_bytes,
                          std::size_t n, float* y, std::size_t ldy) noexcept;
void dot_tile_q4_0_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t a_bytes,
                          std::size_t n, float* y, std::size_t ldy) noexcept;
void dot_tile_q4_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t a_bytes,
                          std::size_t n, float* y, std::size_t ldy) noexcept;
void dot_tile_q5_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t a_bytes,
                          std::size_t n, float* y, std::size_t ldy) noexcept;
void dot_tile_q6_k_avx512(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t a_bytes,
                          std::size_t n, float* y, std::size_t ldy) noexcept;
}  // namespace detail::x86
#endif

namespace {

// Per instruction set (scalar, AVX2, AVX-512), per type.
using TileTable = std::array<std::array<DotTileFn, block_type_count>, 3>;

// The value-initialised table starts with every slot null, so only the assignments below change
// it.
constexpr TileTable make_tile_table() {
  TileTable table{};
#if VTTS_QUANT_X86
  table[static_cast<std::size_t>(Isa::Avx512)][static_cast<std::size_t>(BlockType::Q8_0)] =
      detail::x86::dot_tile_q8_0_avx512;
  table[static_cast<std::size_t>(Isa::Avx512)][static_cast<std::size_t>(BlockType::Q4_0)] =
      detail::x86::dot_tile_q4_0_avx512;
  table[static_cast<std::size_t>(Isa::Avx512)][static_cast<std::size_t>(BlockType::Q4_K)] =
      detail::x86::dot_tile_q4_k_avx512;
  table[static_cast<std::size_t>(Isa::Avx512)][static_cast<std::size_t>(BlockType::Q5_K)] =
      detail::x86::dot_tile_q5_k_avx512;
  table[static_cast<std::size_t>(Isa::Avx512)][static_cast<std::size_t>(BlockType::Q6_K)] =
      detail::x86::dot_tile_q6_k_avx512;
#endif
  return table;
}

// constinit forces static initialisation, so dot_tile_for gives the same answer even when it is
// called from another translation unit's static initialiser.
constinit const TileTable tile_table = make_tile_table();

}  // namespace

// Indexes directly with no bounds check, so t and isa must be valid enumerators.
DotTileFn dot_tile_for(BlockType t, Isa isa) noexcept {
  return tile_table[static_cast<std::size_t>(isa)][static_cast<std::size_t>(t)];
}

DotTileFn dot_tile(BlockType t) noexcept {
  // This function-local static runs best_isa() once, under the language's thread-safe
  // initialisation, and later calls reuse its result.
  static const Isa isa = best_isa();
  return dot_tile_for(t, isa);
}

}  // namespace tensor::quant
