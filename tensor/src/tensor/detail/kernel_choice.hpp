#pragma once
// Which kernel variants this CPU runs, for the families whose files are built
// for VTTS_TARGET_AVX2 and VTTS_TARGET_AVX512 (detail/target.hpp).

#include <vector>

namespace tensor::detail {

inline bool cpu_runs_avx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

inline bool cpu_runs_avx512() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
}

// A family's variants this CPU runs, the scalar reference first (tests compare
// every other one against it), and the widest, which the engine uses.
template <typename K>
struct KernelChoice {
  std::vector<const K*> variants;
  const K* best;

  // Null for a set the family has no variant for.
  KernelChoice(const K& reference, const K* avx2, const K* avx512) : variants{&reference}, best{&reference} {
    if (avx2 != nullptr && cpu_runs_avx2()) take(avx2);
    if (avx512 != nullptr && cpu_runs_avx512()) take(avx512);
  }

 private:
  void take(const K* k) {
    variants.push_back(k);
    best = k;
  }
};

}  // namespace tensor::detail
