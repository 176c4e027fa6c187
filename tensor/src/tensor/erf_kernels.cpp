// The reference erf kernel and the choice of variant (see detail/erf_kernels.hpp).
#include "tensor/detail/erf_kernels.hpp"

#include <cmath>
#include <vector>

namespace tensor::detail {

void erf_ref(const float* x, float* y, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) y[i] = std::erf(x[i]);
}

namespace {

const ErfKernels kRef{"scalar", erf_ref};
const ErfKernels kAvx512{"avx512", erf_avx512};

struct Choice {
  std::vector<const ErfKernels*> variants{&kRef};
  const ErfKernels* best = &kRef;
};

const Choice& choice() {
  static const Choice c = [] {
    Choice ch;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")) {
      ch.variants.push_back(&kAvx512);
      ch.best = &kAvx512;
    }
    return ch;
  }();
  return c;
}

}  // namespace

const ErfKernels& erf_kernels() noexcept { return *choice().best; }
std::span<const ErfKernels* const> erf_kernel_variants() noexcept { return choice().variants; }

}  // namespace tensor::detail
