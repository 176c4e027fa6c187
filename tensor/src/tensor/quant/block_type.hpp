#pragma once
// The ten GGML block types and their facts, in one table indexed by BlockType.
// All dispatch reads this table (or the kernel set chosen from it at load).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tensor/error.hpp"
#include "tensor/quant/block32.hpp"
#include "tensor/quant/q4_k.hpp"
#include "tensor/quant/q5_k.hpp"
#include "tensor/quant/q6_k.hpp"
#include "tensor/quant/q8_k.hpp"

namespace tensor::quant {

enum class BlockType : std::uint8_t { Q8_0, Q8_1, Q8_K, Q6_K, Q5_0, Q5_1, Q5_K, Q4_0, Q4_1, Q4_K };
inline constexpr std::size_t block_type_count = 10;

// x: n floats; y: n / block_elems blocks (n a multiple of block_elems).
using QuantizeRowFn = void (*)(const float* x, void* y, std::size_t n) noexcept;
using DequantizeRowFn = void (*)(const void* x, float* y, std::size_t n) noexcept;
// w: a row of the weight type, a: a row of its partner type, n elements each.
// Activation quants lie in [-127, 127] (as the partner quantisers produce)
// and a Q8_K row's block sums are the sums of its quants.
using VecDotFn = float (*)(const void* w, const void* a, std::size_t n) noexcept;
// y[r] = dot(row r, a) for r < rows, row r starting at w + r * row_bytes:
// the same values as VecDotFn row by row (kernels that take several rows at
// once share the activation work and overlap the rows' sequential sums).
using DotRowsFn = void (*)(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                           float* y) noexcept;

// DotRowsFn from a VecDotFn, one row after the other.
template <VecDotFn Dot>
void dot_rows_each(const void* w, std::size_t row_bytes, std::size_t rows, const void* a, std::size_t n,
                   float* y) noexcept {
  for (std::size_t r = 0; r < rows; ++r) y[r] = Dot(static_cast<const std::byte*>(w) + r * row_bytes, a, n);
}

struct Kernels {
  QuantizeRowFn quantize = nullptr;
  DequantizeRowFn dequantize = nullptr;
  VecDotFn dot = nullptr;
  DotRowsFn dot_rows = nullptr;
};

struct TypeInfo {
  BlockType type;
  std::string_view name;  // GGUF tooling name
  std::uint32_t ggml_id;  // GGUF / GGML tensor type id
  std::size_t block_elems;
  std::size_t block_bytes;
  BlockType partner;  // activation type of the dot product
  Kernels ref;        // scalar reference, bit-identical to the published arithmetic
};

inline constexpr std::array<TypeInfo, block_type_count> type_table{{
    {BlockType::Q8_0, "q8_0", 8, 32, sizeof(BlockQ8_0), BlockType::Q8_0,
     {quantize_row_q8_0_ref, dequantize_row_q8_0_ref, dot_q8_0_ref, dot_rows_each<dot_q8_0_ref>}},
    {BlockType::Q8_1, "q8_1", 9, 32, sizeof(BlockQ8_1), BlockType::Q8_1,
     {quantize_row_q8_1_ref, dequantize_row_q8_1_ref, dot_q8_1_ref, dot_rows_each<dot_q8_1_ref>}},
    {BlockType::Q8_K, "q8_K", 15, 256, sizeof(BlockQ8_K), BlockType::Q8_K,
     {quantize_row_q8_k_ref, dequantize_row_q8_k_ref, dot_q8_k_ref, dot_rows_each<dot_q8_k_ref>}},
    {BlockType::Q6_K, "q6_K", 14, 256, sizeof(BlockQ6_K), BlockType::Q8_K,
     {quantize_row_q6_k_ref, dequantize_row_q6_k_ref, dot_q6_k_ref, dot_rows_each<dot_q6_k_ref>}},
    {BlockType::Q5_0, "q5_0", 6, 32, sizeof(BlockQ5_0), BlockType::Q8_0,
     {quantize_row_q5_0_ref, dequantize_row_q5_0_ref, dot_q5_0_ref, dot_rows_each<dot_q5_0_ref>}},
    {BlockType::Q5_1, "q5_1", 7, 32, sizeof(BlockQ5_1), BlockType::Q8_1,
     {quantize_row_q5_1_ref, dequantize_row_q5_1_ref, dot_q5_1_ref, dot_rows_each<dot_q5_1_ref>}},
    {BlockType::Q5_K, "q5_K", 13, 256, sizeof(BlockQ5_K), BlockType::Q8_K,
     {quantize_row_q5_k_ref, dequantize_row_q5_k_ref, dot_q5_k_ref, dot_rows_each<dot_q5_k_ref>}},
    {BlockType::Q4_0, "q4_0", 2, 32, sizeof(BlockQ4_0), BlockType::Q8_0,
     {quantize_row_q4_0_ref, dequantize_row_q4_0_ref, dot_q4_0_ref, dot_rows_each<dot_q4_0_ref>}},
    {BlockType::Q4_1, "q4_1", 3, 32, sizeof(BlockQ4_1), BlockType::Q8_1,
     {quantize_row_q4_1_ref, dequantize_row_q4_1_ref, dot_q4_1_ref, dot_rows_each<dot_q4_1_ref>}},
    {BlockType::Q4_K, "q4_K", 12, 256, sizeof(BlockQ4_K), BlockType::Q8_K,
     {quantize_row_q4_k_ref, dequantize_row_q4_k_ref, dot_q4_k_ref, dot_rows_each<dot_q4_k_ref>}},
}};

constexpr const TypeInfo& type_info(BlockType t) noexcept {
  return type_table[static_cast<std::size_t>(t)];
}
static_assert([] {
  for (std::size_t i = 0; i < block_type_count; ++i) {
    if (static_cast<std::size_t>(type_table[i].type) != i) return false;
  }
  return true;
}());

constexpr std::string_view to_string(BlockType t) noexcept { return type_info(t).name; }

// The block type with this GGML type id, if it is one of the ten.
std::optional<BlockType> block_type_from_ggml_id(std::uint32_t id) noexcept;

// Bytes of one row of n elements: an error naming the type when n is not a
// multiple of its block size (or the size overflows).
[[nodiscard]] std::expected<std::size_t, Error> row_bytes(BlockType t, std::size_t n);

// Instruction sets a kernel may be written for, in order of preference.
enum class Isa : std::uint8_t { Scalar, Avx2, Avx512 };
std::string_view to_string(Isa isa) noexcept;

// The best instruction set this CPU supports among those compiled in; decided
// once, on first use.
Isa best_isa() noexcept;

// The kernels of a type for an instruction set; an entry without a variant
// for it is the next narrower set's (down to the scalar reference). isa must
// be supported by this CPU.
const Kernels& kernels_for(BlockType t, Isa isa) noexcept;

// The kernels every caller uses: chosen once, for best_isa().
const Kernels& kernels(BlockType t) noexcept;

}  // namespace tensor::quant
