#include "tensor/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tensor {
namespace {

TEST(ThreadPool, RunsEveryTaskOnceFromSeveralCallers) {
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> hits(257);
        parallel_for(hits.size(), [&](size_t i) {
          hits[i].fetch_add(1);
          // nested use from inside a task
          if (i % 64 == 0) parallel_for(3, [](size_t) {});
        });
        for (auto& h : hits)
          if (h.load() != 1) ++failures;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ThreadPool, RethrowsTaskException) {
  EXPECT_THROW(parallel_for(16, [](size_t i) {
                 if (i == 7) throw std::runtime_error("task 7");
               }),
               std::runtime_error);
  std::atomic<int> n{0};
  parallel_for(16, [&](size_t) { ++n; });  // the pool still works
  EXPECT_EQ(n.load(), 16);
}

TEST(ThreadPool, IsSettable) {
  const size_t before = num_threads();
  EXPECT_GE(before, 1u);
  ASSERT_TRUE(set_num_threads(3));
  EXPECT_EQ(num_threads(), 3u);
  ASSERT_TRUE(set_num_threads(1));
  std::atomic<int> n{0};
  parallel_for_range(100, 7, [&](size_t b, size_t e) { n += static_cast<int>(e - b); });
  EXPECT_EQ(n.load(), 100);
  ASSERT_TRUE(set_num_threads(before));
}

TEST(ThreadPool, RefusesAbsurdSizesAndKeepsThePool) {
  const size_t before = num_threads();
  EXPECT_GE(max_num_threads(), 16u);
  EXPECT_LE(max_num_threads(), 256u);
  for (size_t n : {max_num_threads() + 1, size_t{100000}, SIZE_MAX}) {
    SCOPED_TRACE(n);
    auto r = set_num_threads(n);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find(std::to_string(max_num_threads())), std::string::npos);
    EXPECT_EQ(num_threads(), before);
  }
}

}  // namespace
}  // namespace tensor
