#include "tensor/detail/linear_columns_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "tensor/conv.hpp"
#include "tensor/detail/conv_kernels.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/test_util.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {
namespace {

constexpr float kSentinel = -7.25f;
constexpr size_t kBlock = detail::kLinearRowBlock;

// Every variant gives the reference's bits for row counts around its vectors
// and the block, terms around the lanes, columns around its groups of eight,
// from a misaligned input; it stores neither the block's rows past `rows` (NaN
// here) nor past its columns; and the reference is linear's lane-order dot
// product.
TEST(LinearColumnsKernels, VariantsGiveReferenceBits) {
  const size_t rows_list[] = {1, 2, 15, 17, 33, 47, 48};
  const size_t k_list[] = {1, 7, 16, 17, 33, 512};
  const size_t cols_list[] = {1, 3, 8, 9, 15, 16};
  const auto w = test::random(Shape{kBlock * 512}, 1).to_vec();
  const auto x = test::random(Shape{512 * 19 + 1}, 2).to_vec();
  const size_t ldx = 19, ldc = 21;
  for (size_t k : k_list)
    for (size_t rows : rows_list) {
      std::vector<float> block(kBlock * 16 * detail::conv_lane_len(k), 0.0f);
      for (size_t i = 0; i < kBlock; ++i)
        for (size_t p = 0; p < k; ++p)
          block[detail::conv_slot(p, k) * kBlock + i] =
              i < rows ? w[i * k + p] : std::numeric_limits<float>::quiet_NaN();
      for (size_t cols : cols_list) {
        SCOPED_TRACE(::testing::Message() << "rows " << rows << ", k " << k << ", cols " << cols);
        std::vector<float> want(rows * ldc, kSentinel);
        detail::linear_columns_ref(block.data(), k, x.data() + 1, ldx, want.data(), ldc, rows, cols);
        for (size_t i = 0; i < rows; ++i)
          for (size_t j = 0; j < cols; ++j) {
            float s[detail::kLanes] = {};
            for (size_t p = 0; p < k; ++p) s[p % detail::kLanes] = std::fma(w[i * k + p], x[1 + p * ldx + j], s[p % detail::kLanes]);
            ASSERT_EQ(std::bit_cast<uint32_t>(want[i * ldc + j]), std::bit_cast<uint32_t>(detail::reduce_lanes(s)));
          }
        for (const auto* v : detail::linear_columns_kernel_variants()) {
          SCOPED_TRACE(v->name);
          // From the block's start, and from each later vector of it that
          // holds rows (a call for part of a block): those rows' bits.
          for (size_t from = 0; from < rows; from += 16) {
            SCOPED_TRACE(::testing::Message() << "from row " << from);
            std::vector<float> got(kBlock * ldc, kSentinel);
            v->tile(block.data() + from, k, x.data() + 1, ldx, got.data(), ldc, rows - from, cols);
            for (size_t i = 0; i < kBlock; ++i)
              for (size_t j = 0; j < ldc; ++j) {
                if (i < rows - from && j < cols)
                  ASSERT_EQ(std::bit_cast<uint32_t>(got[i * ldc + j]),
                            std::bit_cast<uint32_t>(want[(from + i) * ldc + j]))
                      << "row " << i << ", column " << j;
                else
                  ASSERT_EQ(got[i * ldc + j], kSentinel) << "row " << i << ", column " << j;
              }
          }
        }
      }
    }
}

// Over columns, the products give linear's bits for a frame, several frames'
// columns in one call (more than one kernel call wide) and a batch, on one
// to three threads (a frame's blocks in equal shares, cut between columns
// where a share ends inside a block); the hook sees every output once,
// where it lies.
TEST(LinearColumns, GivesLinearBitsOverColumnsOnAnyThreadCount) {
  struct Case {
    size_t batch, k, t, out;
  } cases[] = {{1, 512, 16, 1536}, {1, 512, 16, 512}, {1, 512, 32, 512}, {1, 2048, 11, 512}, {2, 33, 37, 100},
               {1, 2048, 16, 49}, {1, 5, 1, 3}};
  const size_t threads = num_threads();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.batch << " x " << c.k << " x " << c.t << " -> " << c.out);
    const Tensor x = test::random(Shape{c.batch, c.k, c.t}, 1);
    const Tensor w = test::random(Shape{c.out, c.k}, 2);
    const auto prepared = LinearWeights::prepare(w).value();
    const Tensor rows = x.transpose(1, 2).value();
    const Tensor want = linear(rows, w, nullptr).value().transpose(1, 2).value().contiguous().value();
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
      SCOPED_TRACE(::testing::Message() << n << " threads");
      ASSERT_TRUE(set_num_threads(n).has_value());
      std::vector<int> seen(c.batch * c.out * c.t, 0);
      struct Seen {
        std::vector<int>* seen;
        size_t out, t;
      } ctx{&seen, c.out, c.t};
      const ConvTileHook hook{[](const void* p, float* tile, size_t ldc, size_t b, size_t ch, size_t rows_n,
                                 size_t t0, size_t cols) {
                                const auto& s = *static_cast<const Seen*>(p);
                                for (size_t r = 0; r < rows_n; ++r)
                                  for (size_t j = 0; j < cols; ++j) {
                                    ++(*s.seen)[(b * s.out + ch + r) * s.t + t0 + j];
                                    tile[r * ldc + j] = tile[r * ldc + j] * 2.0f;
                                  }
                              },
                              &ctx};
      const Tensor got = linear_columns(x, prepared).value();
      EXPECT_EQ(got.to_vec(), want.to_vec());
      const Tensor hooked = linear_columns(x, prepared, &hook).value();
      EXPECT_EQ(hooked.to_vec(), want.mul_scalar(2.0f).value().to_vec());
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(seen.size()));
    }
  }
  ASSERT_TRUE(set_num_threads(threads).has_value());
  const auto prepared = LinearWeights::prepare(test::random(Shape{4, 6}, 1)).value();
  EXPECT_FALSE(linear_columns(test::random(Shape{1, 5, 16}, 1), prepared).has_value());
}

// By ranges of rows, in any order and from several threads at once, the
// products give linear_columns's bits, and the hook sees each output once:
// ranges that cut blocks after one or two vectors, end with the product's
// last partial block, and span several column chunks and a batch.
TEST(LinearColumnsRows, RangesGiveTheWholeProductsBits) {
  struct Case {
    size_t batch, k, t, out;
    std::vector<size_t> cuts;  // range bounds inside (0, out)
  } cases[] = {{1, 512, 16, 1536, {256, 512, 768, 1024, 1280}},
               {1, 512, 16, 1536, {16, 32, 80, 1520}},
               {2, 33, 37, 100, {48, 64}},
               {1, 70, 1, 49, {16}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.batch << " x " << c.k << " x " << c.t << " -> " << c.out);
    const Tensor x = test::random(Shape{c.batch, c.k, c.t}, 1);
    const auto w = LinearWeights::prepare(test::random(Shape{c.out, c.k}, 2), nullptr).value();
    if (!LinearColumnsRows::supports(w)) GTEST_SKIP() << "no kernel over columns on this CPU";
    std::vector<int> seen(c.batch * c.out * c.t, 0);
    struct Seen {
      std::vector<int>* seen;
      size_t out, t;
    } ctx{&seen, c.out, c.t};
    const ConvTileHook hook{[](const void* p, float* tile, size_t ldc, size_t b, size_t ch, size_t rows, size_t t0,
                               size_t cols) {
                              const auto& s = *static_cast<const Seen*>(p);
                              for (size_t r = 0; r < rows; ++r)
                                for (size_t j = 0; j < cols; ++j) {
                                  ++(*s.seen)[(b * s.out + ch + r) * s.t + t0 + j];
                                  tile[r * ldc + j] = tile[r * ldc + j] * 2.0f;
                                }
                            },
                            &ctx};
    const auto whole = linear_columns(x, w, &hook).value().to_vec();
    std::fill(seen.begin(), seen.end(), 0);
    const auto rows = LinearColumnsRows::prepare(x, w, &hook).value();
    std::vector<size_t> bounds{0};
    bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
    bounds.push_back(c.out);
    // Last range first, each on whichever thread takes it.
    parallel_for(bounds.size() - 1, [&](size_t i) {
      const size_t r = bounds.size() - 2 - i;
      rows.run_rows(bounds[r], bounds[r + 1]);
    });
    EXPECT_EQ(rows.output().to_vec(), whole);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(seen.size()));
  }
  const auto w = LinearWeights::prepare(test::random(Shape{4, 6}, 1)).value();
  EXPECT_FALSE(LinearColumnsRows::prepare(test::random(Shape{1, 5, 16}, 1), w, nullptr).has_value());
}

}  // namespace
}  // namespace tensor
