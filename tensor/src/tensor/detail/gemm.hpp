#pragma once
// Blocked, parallel driver over the lane-order gemm kernel.
#include <cstddef>
#include <span>

namespace tensor::detail {

// One product C = A Bᵀ: A is m x k (rows of k contiguous floats, row stride lda),
// B is n x k (row stride ldb), C is m x n (row stride ldc).
struct GemmOperands {
  const float* a;
  size_t lda;
  const float* b;
  size_t ldb;
  float* c;
  size_t ldc;
};

// Runs every product (all of the same m, n, k), split into cache-sized blocks
// over the pool. Each element is one lane-order dot product, so neither the
// split nor the thread count changes a bit.
void gemm_nt_batched(std::span<const GemmOperands> products, size_t m, size_t n, size_t k);

}  // namespace tensor::detail
