#pragma once
// Products of several weight rows with several activation rows at once: for
// a prompt pass, each weight block is loaded and unpacked once for a set of
// activation rows instead of once per activation row. Every output is
// accumulated exactly as the single-row kernels do (block after block, the
// same f32 steps), so a tile gives the same bits as row-by-row products.
#include <cstddef>

#include "tensor/quant/block_type.hpp"

namespace tensor::quant {

// Activation rows one tile call takes.
inline constexpr std::size_t dot_tile_acts = 4;

// y[i * ldy + r] = dot(weight row r, activation row i) for r < rows and
// i < dot_tile_acts; weight row r starts at w + r * row_bytes, activation row
// i (the partner type) at a + i * a_bytes; n elements each.
using DotTileFn = void (*)(const void* w, std::size_t row_bytes, std::size_t rows, const void* a,
                           std::size_t a_bytes, std::size_t n, float* y, std::size_t ldy) noexcept;

// The tile kernel of a type for an instruction set, or null where there is
// none (callers use the several-rows kernel per activation row). isa must be
// supported by this CPU.
DotTileFn dot_tile_for(BlockType t, Isa isa) noexcept;

// The tile kernel every caller uses: chosen once, for best_isa().
DotTileFn dot_tile(BlockType t) noexcept;

}  // namespace tensor::quant
