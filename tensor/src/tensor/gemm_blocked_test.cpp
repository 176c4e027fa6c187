#include "tensor/detail/gemm_blocked.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tensor/detail/kernels.hpp"
#include "tensor/detail/test_util.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {
namespace {

// Restores the pool's size on scope exit.
struct PoolSize {
  size_t saved = num_threads();
  ~PoolSize() { (void)set_num_threads(saved); }
};

TEST(GemmBlocked, GivesReferenceBitsAcrossBlockAndTileEdges) {
  const detail::BlockedKernels* kernels = detail::blocked_kernels();
  if (kernels == nullptr) GTEST_SKIP() << "no blocked kernels on this machine";
  struct Case {
    size_t m, n, k;
  } cases[] = {
      {1, 1, 1},     {3, 5, 15},    {4, 6, 16},    {5, 7, 17},     {16, 48, 64},   {17, 49, 511},
      {63, 47, 512}, {64, 96, 513}, {65, 13, 1040}, {130, 50, 100}, {58, 100, 1024}, {7, 3, 2000},
  };
  PoolSize pool;
  for (const Case& c : cases) {
    // Rows longer than k (row strides k + 2, k + 3, n + 1) with a sentinel past
    // every row of C; two products of one batch.
    const size_t lda = c.k + 2, ldb = c.k + 3, ldc = c.n + 1;
    auto a = test::random(Shape{2, c.m, lda}, 11);
    auto b = test::random(Shape{2, c.n, ldb}, 12);
    std::vector<float> want(2 * c.m * ldc, -7.0f);
    for (size_t p = 0; p < 2; ++p)
      detail::gemm_nt_ref(a.data() + p * c.m * lda, lda, b.data() + p * c.n * ldb, ldb, want.data() + p * c.m * ldc,
                          ldc, c.m, c.n, c.k);
    for (size_t threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << "x" << c.k << ", " << threads << " threads");
      ASSERT_TRUE(set_num_threads(threads));
      std::vector<float> got(want.size(), -7.0f);
      detail::GemmOperands ops[2];
      for (size_t p = 0; p < 2; ++p)
        ops[p] = {a.data() + p * c.m * lda, lda, b.data() + p * c.n * ldb, ldb, got.data() + p * c.m * ldc, ldc};
      detail::gemm_nt_blocked_with(*kernels, ops, c.m, c.n, c.k);
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "at " << i;
    }
  }
}

// The prompt's products reach the blocked kernels through linear and keep the
// bits of the row-by-row product.
TEST(GemmBlocked, LinearOverManyRowsMatchesOneRowAtATime) {
  const size_t m = 58, n = 70, k = 1024;
  auto x = test::random(Shape{1, m, k}, 21);
  auto w = test::random(Shape{n, k}, 22);
  auto all = linear(x, w);
  ASSERT_TRUE(all);
  for (size_t i = 0; i < m; ++i) {
    auto row = x.narrow(1, i, 1).value().contiguous().value();
    auto one = linear(row, w);
    ASSERT_TRUE(one);
    for (size_t j = 0; j < n; ++j) ASSERT_EQ(all->data()[i * n + j], one->data()[j]) << i << ", " << j;
  }
}

}  // namespace
}  // namespace tensor
