/*
 * Scalar reference kernels, and the runtime table that picks among them and the AVX2 and AVX-512
 * variants. Each reduction keeps kLanes partial sums, sends element k to lane k % kLanes, and
 * joins them only at the end with reduce_lanes, so its lane layout follows the vector variants.
 * softmax_row works through whatever table kernels() returns, and choice() fixes that table once,
 * on the first call.
 */
#include "tensor/detail/kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <cmath>

#include "tensor/detail/kernel_choice.hpp"

namespace tensor::detail {

float dot_ref(const float* a, const float* b, size_t n) noexcept {
  float s[kLanes] = {};
  for (size_t k = 0; k < n; ++k) s[k % kLanes] = std::fma(a[k], b[k], s[k % kLanes]);
  return reduce_lanes(s);
}

float sum_ref(const float* a, size_t n) noexcept {
  float s[kLanes] = {};
  for (size_t k = 0; k < n; ++k) s[k % kLanes] = s[k % kLanes] + a[k];
  return reduce_lanes(s);
}

void gemm_nt_ref(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m, size_t n,
                 size_t k) noexcept {
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) c[i * ldc + j] = dot_ref(a + i * lda, b + j * ldb, k);
}

// Computes e^v as 2^n · e^r, with n = round(v · log2e) and r = v − n · ln2. r is reduced in two
// fma steps, the high part of ln2 and then the low part, which keeps it precise. The polynomial
// approximates e^r. 2^n is built by writing n + 127 into the exponent bits: for n = −3 that is
// 124, which is 0.125.
float exp_neg_ref(float v) noexcept {
  if (std::isnan(v)) return v;
  if (v < kExpMin) return 0.0f;
  const float n = std::nearbyint(v * kLog2e);
  float r = std::fma(n, -kLn2Hi, v);
  r = std::fma(n, -kLn2Lo, r);
  float p = kExpP0;
  p = std::fma(p, r, kExpP1);
  p = std::fma(p, r, kExpP2);
  p = std::fma(p, r, kExpP3);
  p = std::fma(p, r, kExpP4);
  p = std::fma(p, r, kExpP5);
  const float r2 = r * r;
  p = std::fma(p, r2, r);
  p = p + 1.0f;
  const int e = static_cast<int>(n) + 127;
  return p * std::bit_cast<float>(static_cast<uint32_t>(e) << 23);
}

void exp_shifted_ref(float* x, size_t n, float m) noexcept {
  for (size_t i = 0; i < n; ++i) x[i] = exp_neg_ref(x[i] - m);
}

void softmax_row(float* row, size_t n) noexcept {
  if (n == 0) return;
  float m = -std::numeric_limits<float>::infinity();
  for (size_t k = 0; k < n; ++k) {
    if (std::isnan(row[k])) {
      std::fill_n(row, n, std::numeric_limits<float>::quiet_NaN());
      return;
    }
    m = std::max(m, row[k]);
  }
  if (m == -std::numeric_limits<float>::infinity()) {
    // every position masked: no distribution
    std::fill_n(row, n, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  const Kernels& k = kernels();
  // Shifting by the maximum keeps every exponent at or below zero. The maximum element becomes
  // exp(0) = 1, so s below is at least 1 and the division never divides by zero.
  k.exp_shifted(row, n, m);
  const float s = k.sum(row, n);
  for (size_t i = 0; i < n; ++i) row[i] = row[i] / s;
}

const Kernels kKernelsRef{"scalar",        dot_ref,        sum_ref,        gemm_nt_ref,
                          exp_shifted_ref, conv_lanes_ref, gemm_tn_seq_ref, overlap_add_ref,
                          elu_ref, exp_ref};

namespace {

const KernelChoice<Kernels>& choice() noexcept {
  static const KernelChoice<Kernels> c(kKernelsRef, &kKernelsAvx2, &kKernelsAvx512);
  return c;
}

}  // namespace

const Kernels& kernels() noexcept { return *choice().best; }

std::span<const Kernels* const> kernel_variants() noexcept { return choice().variants; }

}  // namespace tensor::detail
