#pragma once
// A block-quantised matrix (rows x cols, row-major: row r is output r) and its
// product with f32 activations. Holds its blocks itself (quantised from f32)
// or borrows them from an owner (a weight file's stored tensor). Immutable
// once made; safe to share across threads.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "tensor/dtype.hpp"
#include "tensor/quant/block_type.hpp"
#include "tensor/result.hpp"
#include "tensor/tensor.hpp"

namespace tensor::quant {

// The weight-file element type of a block type, and back (nullopt for plain
// types and for block types this library does not implement, Q2_K and Q3_K).
DType to_dtype(BlockType t) noexcept;
std::optional<BlockType> block_type_of(DType d) noexcept;

// Lets the weight store read block-quantised tensors as f32 (idempotent).
void install_block_decoder() noexcept;

class QuantMatrix {
 public:
  // Quantises an f32 matrix (rows, cols) with the reference quantiser; fails
  // when cols is not a multiple of t's block size.
  [[nodiscard]] static Result<QuantMatrix> quantize(BlockType t, const Tensor& weight);
  // Takes stored blocks as they are: `bytes` must hold rows * cols elements of
  // t exactly; owner keeps them alive.
  [[nodiscard]] static Result<QuantMatrix> from_blocks(BlockType t, std::size_t rows, std::size_t cols,
                                                       std::span<const std::byte> bytes,
                                                       std::shared_ptr<const void> owner);

  BlockType type() const noexcept { return type_; }
  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::span<const std::byte> bytes() const noexcept { return bytes_; }

  // y (count x rows) = x (count x cols) times the transpose, on the tensor
  // thread pool; every output is the published quantised dot product.
  void matmul(const float* x, std::size_t count, float* y) const;
  // x (..., cols) -> (..., rows).
  [[nodiscard]] Result<Tensor> forward(const Tensor& x) const;
  // The matrix as f32 (rows, cols).
  [[nodiscard]] Result<Tensor> dequantize() const;

 private:
  QuantMatrix(BlockType t, std::size_t rows, std::size_t cols, std::span<const std::byte> bytes,
              std::shared_ptr<const void> owner)
      : type_(t), rows_(rows), cols_(cols), bytes_(bytes), owner_(std::move(owner)) {}

  BlockType type_;
  std::size_t rows_;
  std::size_t cols_;
  std::span<const std::byte> bytes_;
  std::shared_ptr<const void> owner_;
};

}  // namespace tensor::quant
