#include "tensor/detail/kernels.hpp"

#include <array>
#include <cmath>
#include <vector>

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

const Kernels kKernelsRef{"scalar", dot_ref, sum_ref, gemm_nt_ref};

namespace {

struct Choice {
  std::vector<const Kernels*> variants;
  const Kernels* best;
};

const Choice& choice() noexcept {
  static const Choice c = [] {
    Choice ch;
    ch.variants.push_back(&kKernelsRef);
    ch.best = &kKernelsRef;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      ch.variants.push_back(&kKernelsAvx2);
      ch.best = &kKernelsAvx2;
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")) {
      ch.variants.push_back(&kKernelsAvx512);
      ch.best = &kKernelsAvx512;
    }
    return ch;
  }();
  return c;
}

}  // namespace

const Kernels& kernels() noexcept { return *choice().best; }

std::span<const Kernels* const> kernel_variants() noexcept { return choice().variants; }

}  // namespace tensor::detail
