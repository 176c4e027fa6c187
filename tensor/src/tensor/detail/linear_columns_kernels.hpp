#pragma once
// Kernels of the products over a few columns (tensor::linear_columns): a
// codec frame's 16 positions as the columns of x (k, T), y = W x.
//
// The weights come in blocks of kLinearRowBlock output rows. Within a block
// the rows' terms sit in the convolution kernels' lane order
// (detail/conv_kernels.hpp: slot(p) = (p % 16) Q + p / 16, Q = ceil(k / 16)),
// all rows of a slot together: W(i, p) at
// w[(i / 48) * 48 * 16 Q + slot(p) * 48 + i % 48]. A block is one forward
// stream, and 16 rows of one term are one vector load, which the kernel
// multiplies by broadcast activations: three such vectors by 8 columns a
// step, where a weight broadcast against a vector of columns would take a
// load for every multiply-add.
//
// Every output is linear's lane-order dot product (term p to lane p mod 16,
// each lane's terms in increasing p by fused multiply-add from +0, the lanes
// met in reduce_lanes's tree), so the bits are those of linear and of
// conv_lanes over the same terms.
#include <cstddef>
#include <span>
#include <string_view>

namespace tensor::detail {

inline constexpr size_t kLinearRowBlock = 48;
// Columns of one kernel call at most.
inline constexpr size_t kLinearCols = 16;

// c[i * ldc + j] = lane-order sum over p < k of W(i, p) * x[p * ldx + j], for
// i < rows <= kLinearRowBlock and j < cols <= kLinearCols; w is one packed
// block (its rows past `rows` are read, never stored), or the part of one
// from its row 16 v on (w + 16 v, rows <= kLinearRowBlock - 16 v): each
// vector of 16 rows is summed on its own, so a block's rows come out with
// the same bits whichever of its vectors a call starts from.
using LinearColumnsFn = void (*)(const float* w, size_t k, const float* x, size_t ldx, float* c, size_t ldc,
                                 size_t rows, size_t cols);

struct LinearColumnsKernels {
  std::string_view name;
  LinearColumnsFn tile;
};

// The vector variant this CPU runs, fixed at first use, or null when there is
// none (the products then run through the convolution kernel, with the same
// bits); and every variant it can run, the reference first.
const LinearColumnsKernels* linear_columns_kernels() noexcept;
std::span<const LinearColumnsKernels* const> linear_columns_kernel_variants() noexcept;

void linear_columns_ref(const float* w, size_t k, const float* x, size_t ldx, float* c, size_t ldc, size_t rows,
                        size_t cols) noexcept;
void linear_columns_avx512(const float* w, size_t k, const float* x, size_t ldx, float* c, size_t ldc, size_t rows,
                           size_t cols) noexcept;

}  // namespace tensor::detail
