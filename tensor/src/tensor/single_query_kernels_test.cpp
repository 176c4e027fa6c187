#include "tensor/detail/single_query_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tensor/detail/test_util.hpp"

namespace tensor {
namespace {

constexpr float kSentinel = -7.25f;

bool same(float got, float want) {
  if (std::isnan(want)) return std::isnan(got);
  return std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want);
}

// Every variant gives the reference's bits for each head it is given (and
// leaves the other heads' rows and the slack after the output alone): head
// widths of whole and partial vectors, positions around the 16 lanes, more
// heads than one block, shared key/value heads, strided caches, and heads
// without a distribution (a NaN key, scores that are all -inf).
TEST(SingleQueryKernels, VariantsGiveReferenceBits) {
  struct Case {
    std::string_view name;
    size_t heads, group, dims, len, h_begin, h_end;
    size_t nan_head;  // heads: none
    bool minus_inf = false;
  } cases[] = {
      {"no positions", 16, 1, 64, 0, 0, 16, 16},
      {"one position", 16, 1, 64, 1, 0, 16, 16},
      {"lane tail", 16, 1, 64, 17, 0, 16, 16},
      {"backbone", 16, 1, 64, 301, 0, 16, 16},
      {"half the heads", 16, 1, 64, 40, 8, 16, 16},
      {"half the heads, groups of 64 positions and a tail", 16, 1, 64, 130, 8, 16, 16},
      {"a last group with one to four terms a lane", 16, 1, 64, 60, 0, 16, 16},
      {"two blocks, shared kv heads", 20, 2, 32, 33, 0, 20, 16},
      {"two blocks, shared kv heads, a group of 64 positions", 20, 2, 32, 70, 0, 20, 16},
      {"wide heads", 3, 1, 128, 15, 0, 3, 3},
      {"odd width", 5, 1, 24, 19, 1, 4, 5},
      {"nan key", 8, 1, 48, 16, 0, 8, 3},
      {"all -inf", 4, 1, 16, 9, 0, 4, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t kv_heads = c.heads / c.group;
    // Position rows padded past the heads (a cache's budget-wide stride is another axis; this one shows
    // a position stride that is not heads * dims).
    const size_t pos = kv_heads * c.dims + 5;
    auto q = test::random(Shape{c.heads * c.dims}, 1).to_vec();
    auto k = test::random(Shape{c.len * pos + 1}, 2).to_vec();
    auto v = test::random(Shape{c.len * pos + 1}, 3).to_vec();
    if (c.nan_head < c.heads) k[1 + (c.len / 2) * pos + (c.nan_head / c.group) * c.dims] = NAN;
    float scale = 0.125f;
    if (c.minus_inf) {
      for (float& x : q) x = -std::abs(x) - 0.5f;
      for (float& x : k) x = std::abs(x) + 0.5f;
      scale = 3e38f;
    }
    detail::SingleQueryArgs a{};
    a.q = q.data();
    a.k = k.data() + 1;  // misaligned
    a.v = v.data() + 1;
    a.k_pos = a.v_pos = pos;
    a.k_head = a.v_head = c.dims;
    a.group = c.group;
    a.dims = c.dims;
    a.len = c.len;
    a.scale = scale;
    const size_t n = c.heads * c.dims;
    std::vector<float> scratch(detail::single_query_scratch_floats(c.dims, c.len));
    std::vector<float> want(n + 4, kSentinel);
    detail::single_query_ref(a, c.h_begin, c.h_end, want.data(), scratch.data());
    for (const auto* variant : detail::single_query_kernel_variants()) {
      SCOPED_TRACE(variant->name);
      std::vector<float> got(n + 4, kSentinel);
      std::fill(scratch.begin(), scratch.end(), kSentinel);
      variant->attend(a, c.h_begin, c.h_end, got.data(), scratch.data());
      for (size_t i = 0; i < n + 4; ++i)
        ASSERT_TRUE(same(got[i], want[i])) << "head " << i / c.dims << ", dim " << i % c.dims << ": " << got[i]
                                           << " vs " << want[i];
    }
    if (c.nan_head < c.heads || c.minus_inf) {
      const size_t h = c.minus_inf ? c.h_begin : c.nan_head;
      EXPECT_TRUE(std::isnan(want[h * c.dims])) << "the case shows no row without a distribution";
    }
  }
}

}  // namespace
}  // namespace tensor
