// Scalar reference of ELU and its exponential (see detail/elu_kernels.hpp).
#include "tensor/detail/elu_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tensor::detail {

float exp_f32(float x) noexcept {
  const double inv_ln2n = std::bit_cast<double>(kExpF32InvLn2N), shift = std::bit_cast<double>(kExpF32Shift);
  const double xd = x;
  double kd = std::fma(inv_ln2n, xd, shift);
  const uint64_t ki = std::bit_cast<uint64_t>(kd);
  kd -= shift;
  const double r = std::fma(inv_ln2n, xd, -kd);
  const double s = std::bit_cast<double>(kExpF32Table[ki & 31] + (ki << 47));
  const double z = std::fma(r, std::bit_cast<double>(kExpF32C0), std::bit_cast<double>(kExpF32C1));
  const double r2 = r * r;
  double y = std::fma(r, std::bit_cast<double>(kExpF32C2), 1.0);
  y = std::fma(z, r2, y);
  return static_cast<float>(y * s);
}

void exp_ref(const float* x, float* y, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) y[i] = exp_f32(x[i]);
}

void elu_ref(const float* x, float* y, size_t n, float alpha) noexcept {
  for (size_t i = 0; i < n; ++i) {
    const float v = x[i];
    if (std::isnan(v)) y[i] = v + v;
    else if (v > 0.0f) y[i] = v;
    else y[i] = alpha * (exp_f32(std::max(v, kEluLow)) - 1.0f);
  }
}

}  // namespace tensor::detail
