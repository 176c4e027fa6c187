#pragma once
// Quantised matrix-vector and matrix-matrix products: y = x W^T with W held
// in a block type, x in f32. Each activation row is quantised once to the
// weight type's partner, then every output is one dot product of a weight row
// with it, exactly as the published arithmetic does. Rows are independent, so
// results do not depend on how rows are split between threads.
#include <cstddef>
#include <span>

#include "tensor/quant/block_type.hpp"

namespace tensor::quant {

// Bytes of one activation row of n elements quantised to the partner of t.
// n is a multiple of t's block size.
std::size_t activation_row_bytes(BlockType t, std::size_t n) noexcept;

// Quantises `count` f32 rows of n elements (x, row after row) to the partner
// of t, each into activation_row_bytes(t, n) bytes of a (row after row).
void quantize_activations(BlockType t, const float* x, std::size_t count, std::size_t n, void* a) noexcept;

// The kernel over a slice of weight rows: for r in [row_begin, row_end) and
// every activation row i < count, y[i * ldy + r] = dot(W[r], A[i]).
// w: the weight rows (n elements each, consecutive); a: `count` quantised
// activation rows; n a multiple of t's block size.
void matmul_rows(BlockType t, const void* w, std::size_t n, const void* a, std::size_t count, float* y,
                 std::size_t ldy, std::size_t row_begin, std::size_t row_end) noexcept;

// Scratch bytes that matmul wants for `count` activation rows of n elements
// (count * activation_row_bytes: the threads of a one-row product share one
// quantised copy).
std::size_t matmul_scratch_bytes(BlockType t, std::size_t count, std::size_t n) noexcept;

// y (count x rows, row-major) = x (count x n, row-major) times W^T, W being
// `rows` rows of n elements of type t. Quantises x into scratch (at least
// count * activation_row_bytes) and splits the weight rows over the tensor
// thread pool.
void matmul(BlockType t, const void* w, std::size_t rows, std::size_t n, const float* x, std::size_t count,
            float* y, std::span<std::byte> scratch);

}  // namespace tensor::quant
