#include "tensor/detail/attention_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string_view>
#include <vector>

#include "tensor/detail/kernels.hpp"
#include "tensor/detail/test_util.hpp"

namespace tensor {
namespace {

constexpr float kSentinel = -7.25f;

// Every variant gives the reference's bits, around the 16 lanes of both axes
// (dims and the keys or rows), from misaligned starts, and leaves the slack
// after its output alone; the reference's scores are gemm_nt's.
TEST(AttentionKernels, VariantsGiveReferenceBits) {
  const size_t dims_list[] = {1, 7, 16, 32, 33, 48, 64};
  const size_t n_list[] = {1, 5, 9, 13, 15, 16, 17, 29, 250};
  const auto k = test::random(Shape{300 * 70 + 1}, 1).to_vec();
  const auto q = test::random(Shape{70 + 1}, 2).to_vec();
  const auto p = test::random(Shape{300 + 1}, 3).to_vec();
  for (size_t dims : dims_list)
    for (size_t n : n_list) {
      SCOPED_TRACE(::testing::Message() << "dims " << dims << ", n " << n);
      const size_t ld = dims + 3;
      std::vector<float> want_s(n), want_o(dims), gemm_s(n);
      detail::attn_scores_ref(q.data() + 1, k.data() + 1, ld, dims, n, want_s.data());
      detail::attn_weighted_sum_ref(p.data() + 1, n, k.data() + 1, ld, dims, want_o.data());
      detail::gemm_nt_ref(q.data() + 1, dims, k.data() + 1, ld, gemm_s.data(), n, 1, n, dims);
      EXPECT_EQ(want_s, gemm_s);
      for (const auto* v : detail::attention_kernel_variants()) {
        SCOPED_TRACE(v->name);
        std::vector<float> s(n + 4, kSentinel), o(dims + 4, kSentinel);
        v->scores(q.data() + 1, k.data() + 1, ld, dims, n, s.data());
        v->weighted_sum(p.data() + 1, n, k.data() + 1, ld, dims, o.data());
        for (size_t j = 0; j < n; ++j) ASSERT_EQ(std::bit_cast<uint32_t>(s[j]), std::bit_cast<uint32_t>(want_s[j])) << j;
        for (size_t d = 0; d < dims; ++d)
          ASSERT_EQ(std::bit_cast<uint32_t>(o[d]), std::bit_cast<uint32_t>(want_o[d])) << d;
        for (size_t j = n; j < n + 4; ++j) EXPECT_EQ(s[j], kSentinel);
        for (size_t d = dims; d < dims + 4; ++d) EXPECT_EQ(o[d], kSentinel);
      }
    }
}

// The scaled, masked softmax of every variant gives the reference's bits,
// around the 16 lanes, with and without a mask, and for the rows that have no
// distribution (a NaN, every key masked).
TEST(AttentionKernels, SoftmaxVariantsGiveReferenceBits) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string_view name;
    size_t n;
    bool masked;
    size_t nan_at, inf_from;  // n: none
  } cases[] = {
      {"one", 1, false, 1, 1},           {"tail", 15, true, 15, 15},      {"lanes", 16, false, 16, 16},
      {"window", 250, true, 250, 240},   {"nan", 33, true, 20, 33},       {"all masked", 17, true, 17, 0},
      {"nan in tail", 19, false, 18, 19}, {"empty", 0, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scores = test::random(Shape{c.n + 1}, 4, -8.0f, 8.0f).to_vec();
    auto mask = test::random(Shape{c.n + 1}, 5, -2.0f, 0.0f).to_vec();
    for (size_t l = c.inf_from; l < c.n; ++l) mask[l] = -kInf;
    if (c.nan_at < c.n) scores[c.nan_at] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> want(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(c.n));
    want.push_back(kSentinel);
    detail::attn_softmax_ref(want.data(), c.masked ? mask.data() : nullptr, c.n, 0.125f);
    for (const auto* v : detail::attention_kernel_variants()) {
      SCOPED_TRACE(v->name);
      std::vector<float> got(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(c.n));
      got.push_back(kSentinel);
      v->softmax(got.data(), c.masked ? mask.data() : nullptr, c.n, 0.125f);
      for (size_t l = 0; l <= c.n; ++l)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[l]), std::bit_cast<uint32_t>(want[l])) << l << ": " << got[l] << " vs " << want[l];
    }
  }
}

}  // namespace
}  // namespace tensor
