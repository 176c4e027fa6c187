// erf_bench: the erf kernels' speed per element against the C library's erff,
// and with --all the vector kernel checked against erff for every float (all
// 2^32 bit patterns; a few minutes), which its exactness rests on.
//
//   erf_bench [--all]
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <algorithm>
#include <vector>

#include "tensor/detail/erf_kernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int check_all() {
  const auto& k = tensor::detail::erf_kernels();
  constexpr size_t kChunk = size_t{1} << 16;
  std::vector<float> xs(kChunk), got(kChunk);
  uint64_t mismatches = 0;
  for (uint64_t base = 0; base <= 0xffffffffu; base += kChunk) {
    for (size_t i = 0; i < kChunk; ++i) xs[i] = std::bit_cast<float>(static_cast<uint32_t>(base + i));
    k.erf(xs.data(), got.data(), kChunk);
    for (size_t i = 0; i < kChunk; ++i) {
      const float want = std::erf(xs[i]);
      if (std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(want)) {
        if (++mismatches <= 20)
          std::printf("mismatch: erf(%a = 0x%08x) = %a, erff %a\n", static_cast<double>(xs[i]),
                      static_cast<unsigned>(base + i), static_cast<double>(got[i]), static_cast<double>(want));
      }
    }
  }
  std::printf("%s: %llu of 2^32 floats differ from erff\n", std::string(k.name).c_str(),
              static_cast<unsigned long long>(mismatches));
  return mismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--all") == 0) return check_all();
  // A feed-forward activation's values: mostly within a few units of zero.
  std::vector<float> xs(2048);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = 4.0f * std::sin(0.37f * static_cast<float>(i)) * 0.7071f;
  std::vector<float> ys(xs.size());
  for (const auto* k : tensor::detail::erf_kernel_variants()) {
    double best = 1e30;
    for (int rep = 0; rep < 200; ++rep) {
      const auto t0 = Clock::now();
      k->erf(xs.data(), ys.data(), xs.size());
      best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    std::printf("%-8s %7.2f ns per element (%zu elements, |x| up to 2.8)\n", std::string(k->name).c_str(),
                best / static_cast<double>(xs.size()), xs.size());
  }
  return 0;
}
