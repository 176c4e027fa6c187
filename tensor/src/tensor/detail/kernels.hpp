#pragma once
// f32 kernels with one fixed summation order, chosen once at load.
//
// The order (the "lane order") of a dot product or sum of n values:
//   lane l (0..15) accumulates elements k = l, l + 16, l + 32, ... in order,
//   starting from +0: s[l] = fma(a[k], b[k], s[l]) for a dot product,
//   s[l] = s[l] + a[k] for a sum;
//   then t[l] = s[l] + s[l + 8] (l < 8), u[l] = t[l] + t[l + 4] (l < 4),
//   w[l] = u[l] + u[l + 2] (l < 2), result = w[0] + w[1].
// Every variant (scalar, AVX2, AVX-512) gives the same bits, so results do not
// depend on the machine's instruction set, on threads, or on blocking.
#include <cstddef>
#include <span>
#include <string_view>

#include "tensor/detail/conv_kernels.hpp"
#include "tensor/detail/elu_kernels.hpp"

namespace tensor::detail {

inline constexpr size_t kLanes = 16;

// c[i * ldc + j] = dot(a + i * lda, b + j * ldb, k) for i < m, j < n.
// Rows of a and b are k contiguous floats. Works on the given block only.
using GemmNtFn = void (*)(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m,
                          size_t n, size_t k);
using DotFn = float (*)(const float* a, const float* b, size_t n);
using SumFn = float (*)(const float* a, size_t n);
// x[i] = exp(x[i] - m) for x[i] - m <= 0 (softmax); see exp_neg_ref.
using ExpShiftedFn = void (*)(float* x, size_t n, float m);

struct Kernels {
  std::string_view name;
  DotFn dot;
  SumFn sum;
  GemmNtFn gemm_nt;
  ExpShiftedFn exp_shifted;
  ConvLanesFn conv_lanes;    // conv1d (detail/conv_kernels.hpp)
  GemmTnSeqFn gemm_tn_seq;   // conv_transpose1d
  OverlapAddFn overlap_add;  // conv_transpose1d
  EluFn elu;                 // Tensor::elu (detail/elu_kernels.hpp)
  ExpFn exp;                 // exp_f32 over a range (detail/elu_kernels.hpp)
};

// The variant chosen for this machine (AVX-512 > AVX2+FMA > scalar), fixed at first use.
const Kernels& kernels() noexcept;
// Every variant this machine can run, the scalar reference first (for tests and benchmarks).
std::span<const Kernels* const> kernel_variants() noexcept;

// Scalar references.
float dot_ref(const float* a, const float* b, size_t n) noexcept;
float sum_ref(const float* a, size_t n) noexcept;
void gemm_nt_ref(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m, size_t n,
                 size_t k) noexcept;

// exp(v) for v <= 0 (and -inf), ~2 ulp: v < -87.33654 gives 0; otherwise
// n = nearbyint(v * log2 e), r = v - n ln2 (two fused steps), a degree-6
// polynomial in r (fused Horner steps), times 2^n. Every variant computes the
// same operations, so the bits agree. NaN gives NaN.
float exp_neg_ref(float v) noexcept;
void exp_shifted_ref(float* x, size_t n, float m) noexcept;

// Softmax of one row in place: m = max, exp_shifted, lane-order sum, divide.
// A NaN anywhere makes the row NaN.
void softmax_row(float* row, size_t n) noexcept;

// Combines 16 lane sums in the fixed tree.
inline float reduce_lanes(const float* s) noexcept {
  float t[8], u[4], w[2];
  for (size_t l = 0; l < 8; ++l) t[l] = s[l] + s[l + 8];
  for (size_t l = 0; l < 4; ++l) u[l] = t[l] + t[l + 4];
  for (size_t l = 0; l < 2; ++l) w[l] = u[l] + u[l + 2];
  return w[0] + w[1];
}

// Constants of exp_neg_ref (Cephes expf coefficients).
inline constexpr float kExpMin = -87.33654f;
inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kLn2Hi = 0.693359375f;
inline constexpr float kLn2Lo = -2.12194440e-4f;
inline constexpr float kExpP0 = 1.9875691500e-4f;
inline constexpr float kExpP1 = 1.3981999507e-3f;
inline constexpr float kExpP2 = 8.3334519073e-3f;
inline constexpr float kExpP3 = 4.1665795894e-2f;
inline constexpr float kExpP4 = 1.6666665459e-1f;
inline constexpr float kExpP5 = 5.0000001201e-1f;

// Variants, defined in their own files (compiled with target attributes).
extern const Kernels kKernelsRef;
extern const Kernels kKernelsAvx2;
extern const Kernels kKernelsAvx512;

}  // namespace tensor::detail
