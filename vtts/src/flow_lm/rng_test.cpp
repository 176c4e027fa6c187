/*
 * Pins the noise sources to exact values: the ChaCha12 key and words for seed 0, fixed samples for
 * two seeds, and word order when 32- and 64-bit draws mix. It also checks exact temperature
 * scaling, creation errors, the sample distribution and the ziggurat table's layout. draw creates
 * a NormalRng and collects n samples in order.
 */
#include "flow_lm/rng.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "flow_lm/ziggurat.hpp"

namespace {

using namespace vtts::flow_lm;

std::vector<float> draw(uint64_t seed, float temperature, std::size_t n) {
  auto rng = NormalRng::create(seed, temperature);
  EXPECT_TRUE(rng);
  std::vector<float> out(n);
  for (auto& v : out) v = rng->sample();
  return out;
}

TEST(NormalRng, PublishedSeedExpansionAndKeystream) {
  const ChaCha12::Key want = {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06,
                              0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7};
  EXPECT_EQ(ChaCha12::key_from_seed(0), want);  // seed 0 is no zero key
  ChaCha12 gen = ChaCha12::from_seed(0);
  for (uint32_t w : {0xcd2c6f7fu, 0xbb2a3fb2u, 0x8e27697bu, 0xc6017c94u}) EXPECT_EQ(gen.next_u32(), w);
}

TEST(NormalRng, PublishedSamples) {
  struct Case {
    uint64_t seed;
    float temperature;
    std::vector<float> want;
  } cases[] = {
      {0, 1.0f, {0.712813f, 0.85833144f, -2.4362438f, 0.16334426f, -1.2750102f, 1.287171f,
                 -1.4814075f, 0.61259484f}},
      {42, 0.7f, {0.05808756f, 0.11122401f, 0.21968715f, -0.18850024f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(draw(c.seed, c.temperature, c.want.size()), c.want);
  }
}

TEST(NormalRng, DrawsSpanBlocksWithoutSkippingWords) {
  ChaCha12 words = ChaCha12::from_seed(9);
  std::vector<uint32_t> stream(300);
  for (auto& w : stream) w = words.next_u32();

  // Odd offsets put 64-bit draws across the 16-word block and 64-word refill edges.
  ChaCha12 mixed = ChaCha12::from_seed(9);
  // Steps go one 32-bit draw, then two 64-bit draws, five words per cycle, so the 64-bit draws
  // start at shifting offsets within blocks.
  std::size_t at = 0;
  // at + 2 <= size keeps every two-word draw within the 300 recorded words.
  for (int step = 0; at + 2 <= stream.size(); ++step) {
    if (step % 3 == 0) {
      ASSERT_EQ(mixed.next_u32(), stream[at]) << at;
      at += 1;
    } else {
      // A 64-bit draw takes the next word as its low half and the word after it as its high half.
      ASSERT_EQ(mixed.next_u64(), uint64_t{stream[at + 1]} << 32 | stream[at]) << at;
      at += 2;
    }
  }
}

TEST(NormalRng, TemperatureScalesTheSameNormals) {
  const auto z = draw(5, 1.0f, 1000);
  EXPECT_EQ(draw(5, 1.0f, 1000), z);
  for (float t : {0.0f, 0.25f, 0.7f, 3.0f}) {
    SCOPED_TRACE(t);
    const auto v = draw(5, t, 1000);
    // The same seed gives the same standard normals, and each sample is exactly 0 + sqrt(t) times
    // them, t = 0 included.
    for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], 0.0f + std::sqrt(t) * z[i]) << i;
  }
  EXPECT_NE(draw(6, 1.0f, 8), std::vector<float>(z.begin(), z.begin() + 8));
}

TEST(NormalRng, NonFiniteDeviationFails) {
  for (float t : {INFINITY, -1.0f, NAN}) {
    SCOPED_TRACE(t);
    auto rng = NormalRng::create(1, t);
    ASSERT_FALSE(rng);
    EXPECT_EQ(rng.error().kind(), tensor::Error::Kind::Wrapped);
    EXPECT_EQ(rng.error().to_string(), "variation parameter is non-finite in (log)normal distribution");
  }
}

TEST(NormalRng, MovesBehindTheInterface) {
  // Copies the created generator behind the interface; its first draw equals the first seed-0
  // value above.
  std::unique_ptr<Rng> rng = std::make_unique<NormalRng>(*NormalRng::create(0, 1.0f));
  EXPECT_EQ(rng->sample(), 0.712813f);
}

TEST(NormalRng, DistributionIncludingTheTail) {
  // Catches a wrong layer table or tail: moments, the share beyond 2 sigma
  // (4.55%) and beyond the tail start R (0.0258%).
  auto rng = NormalRng::create(123, 1.0f);
  constexpr int n = 400000;
  double sum = 0, sum2 = 0;
  int beyond2 = 0, beyond_r = 0;
  for (int i = 0; i < n; ++i) {
    const double v = rng->sample();
    sum += v;
    sum2 += v * v;
    beyond2 += std::fabs(v) > 2.0;
    // The tail start R, the table's x[1]. About 103 of 400000 draws lie beyond it, checked between
    // 60 and 150.
    beyond_r += std::fabs(v) > 3.654152885361009;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum2 / n, 1.0, 0.01);
  EXPECT_NEAR(beyond2 / double(n), 0.0455, 0.002);
  EXPECT_GT(beyond_r, 60);
  EXPECT_LT(beyond_r, 150);
}

TEST(NormalRng, ZigguratTableShape) {
  const auto& t = ziggurat_tables();
  EXPECT_EQ(t.x[1], 3.654152885361009);
  EXPECT_EQ(t.x[256], 0.0);
  // x falls strictly from R at index 1 to 0 at index 256.
  for (int i = 1; i < 256; ++i) ASSERT_GT(t.x[i], t.x[i + 1]) << i;
  EXPECT_EQ(t.f[3], 0.004037972593371872);
  EXPECT_EQ(t.f[94], 0.2064054063986793);
  // The published entries sit one unit in the last place off the recomputed density.
  EXPECT_EQ(std::fabs(t.f[94] - std::exp(-t.x[94] * t.x[94] / 2.0)), std::nextafter(t.f[94], 1.0) - t.f[94]);
}

TEST(ReplayRng, NeedsAtLeastOneValue) {
  auto one = ReplayRng::create({0.5f});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->values(), std::vector<float>{0.5f});
  EXPECT_EQ(one->position(), 0u);
  auto none = ReplayRng::create({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "ReplayRng needs at least one value");
}

}  // namespace
