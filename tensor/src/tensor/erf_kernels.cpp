// The reference erf kernel and the choice of variant (see detail/erf_kernels.hpp).
#include "tensor/detail/erf_kernels.hpp"

#include <cmath>

#include "tensor/detail/kernel_choice.hpp"

namespace tensor::detail {

void erf_ref(const float* x, float* y, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) y[i] = std::erf(x[i]);
}

namespace {

const ErfKernels kRef{"scalar", erf_ref};
const ErfKernels kAvx512{"avx512", erf_avx512};

const KernelChoice<ErfKernels>& choice() {
  static const KernelChoice<ErfKernels> c(kRef, nullptr, &kAvx512);
  return c;
}

}  // namespace

const ErfKernels& erf_kernels() noexcept { return *choice().best; }
std::span<const ErfKernels* const> erf_kernel_variants() noexcept { return choice().variants; }

}  // namespace tensor::detail
