#include "tensor/detail/erf_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tensor {
namespace {

// Every 4099th bit pattern (all signs, exponents and NaN payloads) and the
// range bounds with their neighbours, against the C library's erff bit for
// bit, in place and into another array, with a tail past the vectors.
TEST(ErfKernels, VariantsGiveTheLibraryBits) {
  std::vector<float> xs;
  for (uint64_t b = 0; b <= 0xffffffffu; b += 4099) xs.push_back(std::bit_cast<float>(static_cast<uint32_t>(b)));
  for (uint32_t bound : {0x04000000u, 0x31800000u, 0x3f580000u, 0x3fa00000u, 0x4036db6du, 0x40c00000u, 0x7f800000u})
    for (uint32_t sign : {0u, 0x80000000u})
      for (uint32_t d : {0u, 1u, 2u}) {
        xs.push_back(std::bit_cast<float>((bound - d) | sign));
        xs.push_back(std::bit_cast<float>((bound + d) | sign));
      }
  xs.push_back(0.0f);
  xs.push_back(-0.0f);
  xs.push_back(std::numeric_limits<float>::quiet_NaN());
  xs.push_back(1.0f);  // a tail of a few elements
  std::vector<float> want(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) want[i] = std::erf(xs[i]);
  for (const auto* k : detail::erf_kernel_variants()) {
    SCOPED_TRACE(k->name);
    std::vector<float> got(xs.size(), -7.0f), inplace = xs;
    k->erf(xs.data(), got.data(), xs.size());
    k->erf(inplace.data(), inplace.data(), inplace.size());
    for (size_t i = 0; i < xs.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
          << "erf(" << xs[i] << " = 0x" << std::hex << std::bit_cast<uint32_t>(xs[i]) << ")";
      ASSERT_EQ(std::bit_cast<uint32_t>(inplace[i]), std::bit_cast<uint32_t>(want[i])) << i;
    }
  }
}

}  // namespace
}  // namespace tensor
