/*
 * Tests the limiter. It checks the ceiling taken from the dB magnitude and the release
 * coefficient, the instant drop and one-pole release without lookahead, and the gain held while a
 * loud sample waits in the line. It also checks that split blocks and a reset match one call.
 * limit_by_full_pass rescans the whole line for every sample, and the limiter's sliding peak must
 * match it sample for sample.
 */
#include "comp/limiter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using vtts::comp::Limiter;
using vtts::comp::LimiterConfig;

constexpr uint32_t kRate = 24000;
// 10^(-1/20).
constexpr float kCeiling = 0.8912509f;       // -1 dB
// A 100 ms release is 2400 samples at 24 kHz, so the coefficient is exp of minus one over the
// release in samples.
constexpr float kRelease100ms = 0.99958342f;  // exp(-1 / 2400)

TEST(Limiter, CeilingUsesMagnitudeOfDb) {
  EXPECT_EQ(Limiter(kRate, 0.0f, -1.0f, 100.0f).ceiling(), kCeiling);
  EXPECT_EQ(Limiter(kRate, 0.0f, 1.0f, 100.0f).ceiling(), kCeiling);
  EXPECT_EQ(Limiter(kRate, 0.0f, -1.0f, 100.0f).release_coef(), kRelease100ms);
  EXPECT_EQ(Limiter(kRate, 0.0f, -1.0f, 0.0f).release_coef(), 0.0f);
  // A zero or negative release gives coefficient 0, so the gain returns to its target in one
  // sample.
  EXPECT_EQ(Limiter(kRate, 0.0f, -1.0f, -5.0f).release_coef(), 0.0f);
}

TEST(Limiter, WithoutLookaheadDropsAtOnceAndReleasesSlowly) {
  Limiter l(kRate, 0.0f, -1.0f, 100.0f);
  EXPECT_EQ(l.latency(), 0u);
  std::vector<float> x = {2.0f, 0.1f, 0.1f};
  l.process(x);
  // 2.0 over the ceiling drops the gain at once to 0.8912509 / 2, so the first output lands
  // exactly on the ceiling.
  EXPECT_EQ(x[0], kCeiling);
  const float g0 = kCeiling / 2.0f;
  EXPECT_FLOAT_EQ(g0, 0.44562545f);
  const float g1 = 1.0f + kRelease100ms * (g0 - 1.0f);
  const float g2 = 1.0f + kRelease100ms * (g1 - 1.0f);
  // 0.1 is under the ceiling, so the target is 1 and the gain climbs one release step per sample.
  EXPECT_EQ(x[1], 0.1f * g1);
  EXPECT_EQ(x[2], 0.1f * g2);
  EXPECT_EQ(l.gain(), g2);
}

TEST(Limiter, SampleAtCeilingPassesUnchanged) {
  Limiter l(kRate, 0.0f, -1.0f, 100.0f);
  float x = kCeiling;
  l.process({&x, 1});
  EXPECT_EQ(x, kCeiling);
  // The test is strictly greater than the ceiling, so a sample at the ceiling keeps target and
  // gain at 1.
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
  // The 2.0 enters at sample 10 and leaves the line at sample 82.
  for (std::size_t i = 0; i < j + 72; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // Held at ceiling / A while the sample is in the line, then one release step.
  const float gain = 1.0f + kRelease100ms * (kCeiling / a - 1.0f);
  // When the 2.0 leaves, it is 72 samples old and is dropped from the peak queue, so the target is
  // 1. The gain takes one release step before scaling it, which puts the output near 0.8917,
  // slightly above the ceiling.
  EXPECT_EQ(out[j + 72], a * gain);
  EXPECT_FLOAT_EQ(out[j + 72], kCeiling + (1.0f - kRelease100ms) * (a - kCeiling));
  EXPECT_GT(out[j + 72], kCeiling);
}

TEST(Limiter, HoldsGainWhileLoudSampleWaits) {
  Limiter l(kRate, 3.0f, -1.0f, 100.0f);
  std::vector<float> x(72, 0.0f);
  x[0] = 4.0f;
  l.process(x);
  // After 72 samples the 4.0 is 71 samples old, still in the line, so the gain stays exactly at
  // ceiling / 4 with no release.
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
    // The sizes cluster around 72, the line length at 3 ms, and include empty blocks.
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

// The line's peak as a full pass over it every sample: what the limiter
// must give, sample for sample, however it keeps the peak.
std::vector<float> limit_by_full_pass(const std::vector<float>& in, std::size_t n, float ceiling, float release) {
  std::vector<float> line(n, 0.0f), out;
  std::size_t pos = 0;
  float gain = 1.0f;
  for (float x : in) {
    const float y = line[pos];
    line[pos] = x;
    // n must be at least 1 for this modulo; the test that uses it asserts so.
    pos = (pos + 1) % n;
    float peak = 0.0f;
    // Comparisons with NaN are false, so NaN never raises the peak, as in the limiter.
    for (float e : line) peak = std::fabs(e) > peak ? std::fabs(e) : peak;
    const float target = peak > ceiling ? ceiling / peak : 1.0f;
    gain = target < gain ? target : target + release * (gain - target);
    out.push_back(y * gain);
  }
  return out;
}

TEST(Limiter, PeakOfTheLineMatchesAFullPassEverySample) {
  // Falling ramps (the queue of candidates fills the line), rises, ties,
  // zeros, NaNs and infinities, over lines of 1 to 72 samples.
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-2.5f, 2.5f);
  std::vector<float> in;
  // The 200-sample falling ramp is longer than any line here, so the candidate queue fills the
  // whole ring.
  for (int i = 0; i < 200; ++i) in.push_back(3.0f - 0.01f * static_cast<float>(i));
  for (int i = 0; i < 100; ++i) in.push_back(0.02f * static_cast<float>(i));
  for (int i = 0; i < 50; ++i) in.push_back(i % 2 ? 1.5f : -1.5f);
  in.insert(in.end(), 80, 0.0f);
  for (int i = 0; i < 2000; ++i) in.push_back(d(gen));
  for (std::size_t i = 400; i < in.size(); i += 97) in[i] = std::nanf("");
  // An infinite peak gives a target of 0, and infinity times 0 is NaN, so some outputs are NaN on
  // both sides.
  in[1000] = INFINITY;
  in[1500] = -0.0f;
  for (float lookahead_ms : {1.0f, 2.0f, 3.0f, 16.0f, 72.0f}) {
    SCOPED_TRACE(lookahead_ms);
    // At 1000 Hz one millisecond is one sample, so the lines run from 1 to 72 samples, and the 10
    // ms release is 10 samples.
    Limiter l(1000, lookahead_ms, -1.0f, 10.0f);
    const std::size_t n = l.latency();
    ASSERT_GE(n, 1u);
    const auto want = limit_by_full_pass(in, n, l.ceiling(), l.release_coef());
    auto got = in;
    l.process(got);
    // NaN never equals NaN, so two NaNs count as a match.
    for (std::size_t i = 0; i < in.size(); ++i)
      ASSERT_TRUE(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i])))
          << "sample " << i << ": " << got[i] << " against " << want[i];
  }
}

}  // namespace
