#include "tensor/detail/attention_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string_view>
#include <utility>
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

// A block of queries' scores are each query's own (attn_scores_ref's bits),
// for blocks of the codec's 16 queries, fewer and more (a second block), keys
// around the blocks of 16, the codec's head width and others, key rows packed
// as the codec's (their values fetched ahead in spans) and apart; nothing is
// written past each query's n scores.
TEST(AttentionKernels, ScoresBlockGivesEachQuerysBits) {
  struct Case {
    size_t nq, n, dims;
    bool packed;
  } cases[] = {{16, 265, 64, true}, {16, 265, 64, false}, {16, 16, 64, false}, {1, 1, 64, true},
               {5, 17, 64, false},  {16, 15, 64, true},   {17, 40, 64, true},  {33, 31, 64, false},
               {7, 29, 32, false},  {3, 9, 7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nq << " queries, " << c.n << " keys, dims " << c.dims
                                      << (c.packed ? ", packed" : ""));
    const size_t ldq = c.dims + 1, ldk = c.packed ? c.dims : c.dims + 3, ldo = c.n + 2;
    const auto q = test::random(Shape{c.nq * ldq + 1}, 8).to_vec();
    const auto k = test::random(Shape{c.n * ldk + 1}, 9).to_vec();
    std::vector<float> want(c.nq * ldo, kSentinel);
    for (size_t r = 0; r < c.nq; ++r)
      detail::attn_scores_ref(q.data() + 1 + r * ldq, k.data() + 1, ldk, c.dims, c.n, want.data() + r * ldo);
    for (const auto* v : detail::attention_kernel_variants()) {
      SCOPED_TRACE(v->name);
      std::vector<float> got(c.nq * ldo, kSentinel);
      v->scores_block(q.data() + 1, ldq, c.nq, k.data() + 1, ldk, c.dims, c.n, got.data(), ldo, k.data());
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
            << "query " << i / ldo << ", key " << i % ldo << ": " << got[i] << " vs " << want[i];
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

// A block's softmax gives each query's row the bits of the one-row kernel
// over its own keys and leaves the rest of the row alone: the codec's
// sliding windows with their mask, without a mask, more rows than one pass
// of the kernel takes, and rows without a distribution (a NaN among its keys,
// every key masked) beside rows that have one, an empty window, and a NaN
// outside every window.
TEST(AttentionKernels, SoftmaxBlockGivesEachRowsBits) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string_view name;
    size_t nq, len;
    bool masked;
    std::vector<std::pair<size_t, size_t>> windows;  // empty: query r reads [r, r + len - nq + 1)
  } cases[] = {
      {"codec frame", 16, 265, true, {}},
      {"no mask", 16, 265, false, {}},
      {"two passes", 19, 60, true, {}},
      {"odd rows", 5, 40, true, {{0, 40}, {3, 3}, {2, 19}, {10, 17}, {39, 40}}},
      {"underflow", 16, 265, false, {}},  // exponentials down to subnormals and 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const float spread = c.name == "underflow" ? 900.0f : 8.0f;
    auto scores = test::random(Shape{c.nq * c.len}, 10, -spread, spread).to_vec();
    auto mask = test::random(Shape{c.nq * c.len}, 11, -2.0f, 0.0f).to_vec();
    std::vector<size_t> lo(c.nq), hi(c.nq);
    for (size_t r = 0; r < c.nq; ++r) {
      lo[r] = c.windows.empty() ? r : c.windows[r].first;
      hi[r] = c.windows.empty() ? r + c.len - c.nq + 1 : c.windows[r].second;
      for (size_t l = 0; l < c.len; ++l)
        if (l < lo[r] || l >= hi[r]) mask[r * c.len + l] = -kInf;
    }
    if (c.name == "odd rows") {
      scores[2 * c.len + 7] = kNan;                                      // in row 2's keys
      for (size_t l = 10; l < 17; ++l) mask[3 * c.len + l] = -kInf;      // row 3: every key masked
      scores[4 * c.len + 20] = kNan;                                     // outside row 4's keys
    }
    std::vector<float> want = scores;
    for (size_t r = 0; r < c.nq; ++r)
      if (lo[r] < hi[r])
        detail::attn_softmax_ref(want.data() + r * c.len + lo[r], c.masked ? mask.data() + r * c.len + lo[r] : nullptr,
                                 hi[r] - lo[r], 0.125f);
    for (const auto* v : detail::attention_kernel_variants()) {
      SCOPED_TRACE(v->name);
      std::vector<float> got = scores;
      v->softmax_block(got.data(), c.len, c.masked ? mask.data() : nullptr, c.len, lo.data(), hi.data(), c.nq, 0.125f);
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
            << "query " << i / c.len << ", key " << i % c.len << ": " << got[i] << " vs " << want[i];
    }
  }
}

// The weighted sums of a block of queries give each query's own sum's bits
// (the reference's, which is attn_weighted_sum per query): windows sliding by
// one key a query as the codec's (every query's lanes start elsewhere),
// windows shorter than the lanes, disjoint and empty ones, a value that is
// not finite outside every window but one, blocks that are not a whole
// number of the kernel's groups, and widths other than the codec's; nothing
// is written past each query's row.
TEST(AttentionKernels, WeightedBlockGivesEachQuerysBits) {
  struct Case {
    std::string_view name;
    size_t nq, len, dims;
    std::vector<std::pair<size_t, size_t>> windows;  // empty: query r reads [r, r + len - nq + 1)
  } cases[] = {
      {"codec frame", 16, 265, 64, {}},
      {"first frame", 16, 16, 64, {}},
      {"short windows", 7, 40, 64, {{0, 3}, {1, 5}, {2, 2}, {5, 40}, {39, 40}, {0, 40}, {20, 21}}},
      {"disjoint", 3, 80, 64, {{0, 10}, {40, 50}, {70, 80}}},
      {"other width", 5, 50, 32, {}},
      {"one query", 1, 300, 64, {}},
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t ldv = c.dims + 3, ldo = c.dims + 2;
    auto v = test::random(Shape{c.len * ldv}, 6).to_vec();
    const auto p = test::random(Shape{c.nq * c.len}, 7, 0.0f, 1.0f).to_vec();
    std::vector<size_t> lo(c.nq), hi(c.nq);
    for (size_t r = 0; r < c.nq; ++r) {
      lo[r] = c.windows.empty() ? r : c.windows[r].first;
      hi[r] = c.windows.empty() ? r + c.len - c.nq + 1 : c.windows[r].second;
    }
    if (c.name == "disjoint") v[20 * ldv + 1] = kInf;  // read by no query
    std::vector<float> want(c.nq * ldo, kSentinel);
    detail::attn_weighted_block_ref(p.data(), c.len, lo.data(), hi.data(), c.nq, v.data(), ldv, c.dims, want.data(),
                                    ldo);
    for (size_t r = 0; r < c.nq; ++r) {
      std::vector<float> one(c.dims, 0.0f);
      if (lo[r] < hi[r])
        detail::attn_weighted_sum_ref(p.data() + r * c.len + lo[r], hi[r] - lo[r], v.data() + lo[r] * ldv, ldv,
                                      c.dims, one.data());
      for (size_t d = 0; d < c.dims; ++d) ASSERT_EQ(std::bit_cast<uint32_t>(want[r * ldo + d]), std::bit_cast<uint32_t>(one[d]));
    }
    for (const auto* k : detail::attention_kernel_variants()) {
      SCOPED_TRACE(k->name);
      std::vector<float> got(c.nq * ldo, kSentinel);
      k->weighted_block(p.data(), c.len, lo.data(), hi.data(), c.nq, v.data(), ldv, c.dims, got.data(), ldo);
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "query " << i / ldo << ", " << i % ldo;
    }
  }
}

}  // namespace
}  // namespace tensor
