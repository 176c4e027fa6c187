/*
 * Checks the benchmark helpers against their stated contracts: which sorted element median and
 * percentile return, how often the timing loops call their body, how comma lists split, and that
 * line buffers start on a 64-byte boundary while read_all covers only whole 64-float lanes.
 */
#include "velmur_testing/bench.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

namespace velmur::bench {
namespace {

TEST(BenchStatistics, MedianAndPercentilePickTheirDocumentedElements) {
  EXPECT_EQ(median({}), 0.0);
  EXPECT_EQ(median({3, 1, 2}), 2.0);
  EXPECT_EQ(median({4, 1, 3, 2}), 3.0);  // the upper middle

  // The sorted values are {1, 2, 3, 4} and the index is floor(q * 3). So 0.5 gives 1.5, index 1,
  // value 2, and 0.9 gives 2.7, index 2, value 3.
  const struct {
    double q, want;
  } cases[] = {{0.0, 1}, {0.5, 2}, {0.9, 3}, {1.0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    // v is rebuilt for each case because percentile sorts it in place.
    std::vector<double> v{4, 1, 3, 2};
    EXPECT_EQ(percentile(v, c.q), c.want);
  }
  std::vector<double> none;
  EXPECT_EQ(percentile(none, 0.5), 0.0);
}

TEST(BenchTiming, LoopsCallTheBodyTheStatedNumberOfTimes) {
  std::vector<std::size_t> seen;
  const double s = median_seconds_per_call(3, 2, [&](std::size_t i) { seen.push_back(i); });
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 0, 1, 0, 1, 0, 1}));  // a warm-up pass, then three
  EXPECT_GE(s, 0.0);

  for (bool thread_cpu : {false, true}) {
    SCOPED_TRACE(thread_cpu);
    long calls = 0;
    const int per_batch = batch_size([&] { ++calls; }, thread_cpu);
    EXPECT_GE(per_batch, 1);
    // The calls batch_size made (its warm-up and every doubling) are set aside, so only the four
    // timed batches are counted.
    const long calibrating = calls;
    const double best = fastest_batch_seconds([&] { ++calls; }, per_batch, 4, thread_cpu);
    EXPECT_EQ(calls - calibrating, 4L * per_batch);
    EXPECT_GE(best, 0.0);
  }
}

TEST(BenchOptions, CommaListsSplitIntoEveryPart) {
  const struct {
    std::string_view in;
    std::vector<std::string> want;
  } cases[] = {
      {"f32", {"f32"}}, {"f32,q8_0,q4k", {"f32", "q8_0", "q4k"}}, {"a,,b", {"a", "", "b"}}, {"", {""}}, {",", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_commas(c.in), c.want);
  }
  EXPECT_EQ(split_sizes("1,2,16"), (std::vector<std::size_t>{1, 2, 16}));
  // "two" has no leading digits, so std::stoul throws std::invalid_argument.
  EXPECT_THROW(split_sizes("1,two"), std::invalid_argument);
}

TEST(BenchBuffers, LineBufferStartsOnACacheLineAndReadAllSumsWholeLanes) {
  // For n = 1000, read_all sums 15 full lanes, 960 ones, and drops the last 40. For n = 1 it sums
  // nothing and returns 0.
  for (std::size_t n : {std::size_t{1}, std::size_t{64}, std::size_t{1000}}) {
    SCOPED_TRACE(n);
    const auto b = line_buffer(n, 1.0f);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get()) % 64, 0u);
    EXPECT_EQ(b[n - 1], 1.0f);
    // The read covers the whole 64-float lanes only.
    EXPECT_EQ(read_all(b.get(), n), static_cast<float>(n / 64 * 64));
  }
}

}  // namespace
}  // namespace velmur::bench
