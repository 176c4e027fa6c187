#pragma once
// ELU, y = x > 0 ? x : alpha (exp(x) - 1), with one exponential for every
// variant: exp_f32 below, evaluated in double from a 32-entry table of 2^(i/32)
// and a cubic (the published algorithm of glibc's expf; on machines with FMA
// it gives glibc's bits, checked for every float in [-88.7, 0]). The scalar
// reference and the AVX2 / AVX-512 kernels compute the same operations, so
// ELU's bits do not depend on the instruction set or the C library.
#include <cstddef>
#include <cstdint>

namespace tensor::detail {

// exp(x) for -88 <= x <= 88 (callers clamp): k = round(x 32 / ln 2),
// r = x 32 / ln 2 - k (both products fused), 2^(k/32) from the table and the
// exponent, times ((C0 r + C1) r^2 + (C2 r + 1)), rounded to float once.
float exp_f32(float x) noexcept;

// y[i] = elu(x[i]) for i < n; exp(x) - 1 is -1 for every x below -88 (and
// -inf), NaN stays NaN. x and y may be the same.
using EluFn = void (*)(const float* x, float* y, size_t n, float alpha);
void elu_ref(const float* x, float* y, size_t n, float alpha) noexcept;
void elu_avx2(const float* x, float* y, size_t n, float alpha) noexcept;
void elu_avx512(const float* x, float* y, size_t n, float alpha) noexcept;

// y[i] = exp_f32(x[i]) for i < n, every x[i] within [kExpF32Min, kExpF32Max]
// (callers handle the rest). x and y may be the same.
using ExpFn = void (*)(const float* x, float* y, size_t n);
void exp_ref(const float* x, float* y, size_t n) noexcept;
void exp_avx512(const float* x, float* y, size_t n) noexcept;

// The range where exp_f32 gives glibc's expf bits (every float in it checked
// on the development machine): below, expf is 0; above, infinity.
inline constexpr float kExpF32Min = -0x1.9fe368p6f;  // log(2^-150)
inline constexpr float kExpF32Max = 0x1.62e42ep6f;   // log(2^128)

// The constants of exp_f32, as bit patterns of doubles.
inline constexpr uint64_t kExpF32Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
inline constexpr uint64_t kExpF32InvLn2N = 0x40471547652b82fe;  // 32 / ln 2
inline constexpr uint64_t kExpF32Shift = 0x4338000000000000;    // 1.5 * 2^52: rounds to an integer
inline constexpr uint64_t kExpF32C0 = 0x3ebc6af84b912394;
inline constexpr uint64_t kExpF32C1 = 0x3f2ebfce50fac4f3;
inline constexpr uint64_t kExpF32C2 = 0x3f962e42ff0c52d6;
// Below this, exp(x) - 1 rounds to -1 in float (exp(x) < 2^-25 from x < -17.4).
inline constexpr float kEluLow = -88.0f;

}  // namespace tensor::detail
