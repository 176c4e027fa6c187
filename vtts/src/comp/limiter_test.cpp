#include "comp/limiter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using vtts::comp::Limiter;
using vtts::comp::LimiterConfig;

constexpr uint32_t kRate = 24000;
constexpr float kCeiling = 0.8912509f;       // -1 dB
constexpr float kRelease100ms = 0.99958342f;  // exp(-1 / 2400)

TEST(Limiter, CeilingUsesMagnitudeOfDb) {
  EXPECT_EQ(Limiter(kRate, 0.0f, -1.0f, 100.0f).ceiling(), kCeiling);
  EXPECT_EQ(Limiter(kRate, 0.0f, 1.0f, 100.0f).ceiling(), kCeiling);
  EXPECT_EQ(Limiter(kRate, 0.0f, -1.0f, 100.0f).release_coef(), kRelease100ms);
  EXPECT_EQ(Limiter(kRate, 0.0f, -1.0f, 0.0f).release_coef(), 0.0f);
  EXPECT_EQ(Limiter(kRate, 0.0f, -1.0f, -5.0f).release_coef(), 0.0f);
}

TEST(Limiter, WithoutLookaheadDropsAtOnceAndReleasesSlowly) {
  Limiter l(kRate, 0.0f, -1.0f, 100.0f);
  EXPECT_EQ(l.latency(), 0u);
  std::vector<float> x = {2.0f, 0.1f, 0.1f};
  l.process(x);
  EXPECT_EQ(x[0], kCeiling);
  const float g0 = kCeiling / 2.0f;
  EXPECT_FLOAT_EQ(g0, 0.44562545f);
  const float g1 = 1.0f + kRelease100ms * (g0 - 1.0f);
  const float g2 = 1.0f + kRelease100ms * (g1 - 1.0f);
  EXPECT_EQ(x[1], 0.1f * g1);
  EXPECT_EQ(x[2], 0.1f * g2);
  EXPECT_EQ(l.gain(), g2);
}

TEST(Limiter, SampleAtCeilingPassesUnchanged) {
  Limiter l(kRate, 0.0f, -1.0f, 100.0f);
  float x = kCeiling;
  l.process({&x, 1});
  EXPECT_EQ(x, kCeiling);
  EXPECT_EQ(l.gain(), 1.0f);
}

TEST(Limiter, LoneSampleInLookaheadComesOutAfterOneReleaseStep) {
  const float a = 2.0f;
  Limiter l(kRate, 3.0f, -1.0f, 100.0f);
  ASSERT_EQ(l.latency(), 72u);
  const std::size_t j = 10;
  std::vector<float> x(j + 72 + 3, 0.0f);
  x[j] = a;
  std::vector<float> out = x;
  l.process(out);
  for (std::size_t i = 0; i < j + 72; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // Held at ceiling / A while the sample is in the line, then one release step.
  const float gain = 1.0f + kRelease100ms * (kCeiling / a - 1.0f);
  EXPECT_EQ(out[j + 72], a * gain);
  EXPECT_FLOAT_EQ(out[j + 72], kCeiling + (1.0f - kRelease100ms) * (a - kCeiling));
  EXPECT_GT(out[j + 72], kCeiling);
}

TEST(Limiter, HoldsGainWhileLoudSampleWaits) {
  Limiter l(kRate, 3.0f, -1.0f, 100.0f);
  std::vector<float> x(72, 0.0f);
  x[0] = 4.0f;
  l.process(x);
  EXPECT_EQ(l.gain(), kCeiling / 4.0f);
}

TEST(Limiter, SplitEmptyBlocksAndResetMatchOneCall) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> d(-2.5f, 2.5f);
  std::vector<float> in(3000);
  for (auto& v : in) v = d(gen);
  for (float lookahead : {0.0f, 3.0f}) {
    SCOPED_TRACE(lookahead);
    const LimiterConfig cfg{lookahead, -1.0f, 100.0f};
    auto whole = in;
    Limiter::from_config(kRate, cfg).process(whole);

    Limiter l = Limiter::from_config(kRate, cfg);
    auto pieces = in;
    std::span<float> rest(pieces);
    const std::size_t sizes[] = {1, 0, 71, 72, 73, 5, 256, 0, 999};
    for (std::size_t i = 0; !rest.empty(); ++i) {
      const std::size_t n = std::min(sizes[i % std::size(sizes)], rest.size());
      l.process(rest.first(n));
      rest = rest.subspan(n);
    }
    EXPECT_EQ(pieces, whole);

    l.reset();
    EXPECT_EQ(l.gain(), 1.0f);
    auto again = in;
    l.process(again);
    EXPECT_EQ(again, whole);
  }
}

}  // namespace
