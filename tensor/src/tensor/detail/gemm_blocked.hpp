#pragma once
// f32 products over several rows (a text or voice prompt through the backbone),
// blocked for the caches: weight rows are copied in small lane-interleaved
// panels a k-block at a time, so a panel sits in the first-level cache while
// every row of the activations passes over it, and the partial lane sums of
// a tile wait in scratch between k-blocks.
//
// Every output keeps the lane order of detail/kernels.hpp (lane l sums terms
// l, l + 16, ... in order, the lanes meet in reduce_lanes's tree): pausing a
// lane between k-blocks of a multiple of 16 terms changes none of its steps,
// so the bits are those of gemm_nt_ref for any blocking and thread count.
#include <cstddef>
#include <span>

#include "tensor/detail/gemm.hpp"

namespace tensor::detail {

// Rows of the panel tile: weight rows per panel and activation rows per tile.
inline constexpr size_t kBlockedCols = 6;
inline constexpr size_t kBlockedRowsMax = 4;

// Copies weight rows j < nr (row stride ldb) over terms [p0, p0 + 16 * q_len)
// into panel[(q * kBlockedCols + j) * 16 + l] = b[j * ldb + p0 + 16 q + l],
// zero past k and for j >= nr.
using BlockedPackFn = void (*)(const float* b, size_t ldb, size_t nr, size_t p0, size_t q_len, size_t k,
                               float* panel);
// One tile: rows i < mr (mr <= kBlockedRowsMax) of a (row stride lda) against
// the panel over q_len lane steps from term p0 (a points at term 0 of row 0).
// The partial lane sums of the tile, part[(i * kBlockedCols + j) * 16 + l],
// start from zero when `first`, else from part; when `last` the tile writes
// c[i * ldc + j] for j < nr instead of part.
using BlockedTileFn = void (*)(const float* a, size_t lda, size_t mr, size_t p0, size_t q_len, size_t k,
                               const float* panel, float* part, bool first, bool last, float* c, size_t ldc,
                               size_t nr);

struct BlockedKernels {
  BlockedPackFn pack;
  BlockedTileFn tile;
};

// The kernels for this machine, or null where the plain gemm_nt kernel is
// as fast (no AVX-512).
const BlockedKernels* blocked_kernels() noexcept;

// Runs the products as gemm_nt_batched does, when there are enough rows for
// the blocking to pay and this machine has the kernels; false (nothing
// written) otherwise.
bool gemm_nt_blocked(std::span<const GemmOperands> products, size_t m, size_t n, size_t k);

// The same with the given kernels, whatever the row count (for tests).
void gemm_nt_blocked_with(const BlockedKernels& kernels, std::span<const GemmOperands> products, size_t m, size_t n,
                          size_t k);

extern const BlockedKernels kBlockedKernelsAvx512;

}  // namespace tensor::detail
