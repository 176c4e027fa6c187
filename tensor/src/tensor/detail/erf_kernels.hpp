#pragma once
// erf over arrays with the C library's bits. The vector variant evaluates the
// classic rational approximations of erf on |x| < 0.84375, [0.84375, 1.25),
// [1.25, 1 / 0.35] and (1 / 0.35, 6), with every step in the library's order
// and rounding, and its two exponentials through exp_f32 (expf's bits); the
// result was checked against erff for every float (erf_bench --all).
#include <cstddef>
#include <span>
#include <string_view>

namespace tensor::detail {

// y[i] = erff(x[i]) for i < n (x and y may be the same array).
using ErfFn = void (*)(const float* x, float* y, size_t n);

struct ErfKernels {
  std::string_view name;
  ErfFn erf;
};

// The variant chosen for this machine (AVX-512 when present, else the
// reference), fixed at first use; every variant it can run, reference first.
const ErfKernels& erf_kernels() noexcept;
std::span<const ErfKernels* const> erf_kernel_variants() noexcept;

void erf_ref(const float* x, float* y, size_t n) noexcept;  // std::erf, one by one
void erf_avx512(const float* x, float* y, size_t n) noexcept;

}  // namespace tensor::detail
