/*
 * Checks the compressor against gains worked out by hand for constant input. It also checks that
 * zero attack and release make the envelope equal the detector value, that threshold edges hold at
 * full scale and at silence, and that a ratio of one or less leaves only the delay. Further tests
 * cover lookahead lengths in samples, a NaN that stays in the envelope until reset, and that any
 * way of splitting a stream into blocks, or a reset and rerun, gives exactly the output of one
 * call.
 */
#include "comp/compressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using vtts::comp::Compressor;
using vtts::comp::CompressorConfig;
using vtts::comp::Detector;

// At 24 kHz one millisecond is 24 samples, so the 3 ms and 5 ms lookaheads below become 72 and 120
// samples.
constexpr uint32_t kRate = 24000;

// Uniform noise in ±1.5 from a fixed seed, so every run sees the same samples and the level goes
// past full scale, over the thresholds used.
std::vector<float> noise(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.5f, 1.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  // a silent stretch and a loud burst so that both envelope directions run
  for (std::size_t i = n / 4; i < n / 3; ++i) v[i] = 0.0f;
  // For n = 4000 this scales samples 2000 to 2049 by 4, up to ±6. The `i < n` bound keeps inputs
  // shorter than 100 samples in range.
  for (std::size_t i = n / 2; i < n / 2 + 50 && i < n; ++i) v[i] *= 4.0f;
  return v;
}

TEST(Compressor, PeakHardKneeGainOnConstantFullScale) {
  // threshold -20 dB, ratio 4, instantaneous: 0 dB input is 20 dB over, so the
  // output sits 15 dB lower: 10^-0.75.
  Compressor c(kRate, -20.0f, 4.0f, 0.0f, 0.0f, 0.0f, Detector::Peak);
  std::vector<float> x(16, 1.0f);
  c.process(x);
  // Every sample, the first included, gets the same gain, because a zero attack lets the envelope
  // take the full level at once.
  for (float y : x) EXPECT_FLOAT_EQ(y, 0.17782794f);
}

TEST(Compressor, RmsFollowsSquareAndMatchesPeakOnConstantInput) {
  for (Detector det : {Detector::Peak, Detector::Rms}) {
    SCOPED_TRACE(static_cast<int>(det));
    Compressor c(kRate, -20.0f, 2.0f, 0.0f, 0.0f, 0.0f, det);
    std::vector<float> x(4, 0.5f);
    c.process(x);
    // Exact equality holds because zero times leave no smoothing residue: the envelope is the
    // detector value itself, squared for Rms.
    EXPECT_EQ(c.envelope(), det == Detector::Rms ? 0.25f : 0.5f);
    // -6.02 dB is 13.98 dB over; ratio 2 keeps half of that: 0.5 * 10^(-13.98/40) = sqrt(0.05)
    for (float y : x) EXPECT_NEAR(y, std::sqrt(0.05f), 1e-6f);
  }
}

TEST(Compressor, ZeroTimesMakeEnvelopeTheDetectorValue) {
  Compressor c(kRate, 0.0f, 3.0f, 0.0f, 0.0f, 0.0f, Detector::Rms);
  EXPECT_EQ(c.attack_coef(), 0.0f);
  EXPECT_EQ(c.release_coef(), 0.0f);
  // The inputs include a negative, a zero and -2.0 beyond full scale. With both coefficients 0,
  // each envelope is that sample's square alone, with nothing carried over from the one before.
  for (float x : {0.3f, -0.9f, 0.1f, 0.0f, -2.0f}) {
    float s = x;
    c.process({&s, 1});
    EXPECT_EQ(c.envelope(), x * x);
  }
}

TEST(Compressor, LevelAtThresholdAndSilence) {
  // A level exactly at the threshold is not compressed.
  Compressor at(kRate, 0.0f, 8.0f, 0.0f, 0.0f, 0.0f, Detector::Peak);
  float one = 1.0f;
  at.process({&one, 1});
  EXPECT_EQ(one, 1.0f);

  // Silence reads as -400 dB: with one sample of delay, the loud sample leaves
  // while silence is measured, so the gain shows which side of -400 it fell.
  for (auto [threshold, compressed] : {std::pair{-399.0f, false}, std::pair{-401.0f, true}}) {
    SCOPED_TRACE(threshold);
    // 1000 / 24000 ms is one sample at this rate, so the line holds one sample.
    Compressor c(kRate, threshold, 2.0f, 0.0f, 0.0f, 1000.0f / kRate, Detector::Peak);
    ASSERT_EQ(c.latency(), 1u);
    std::vector<float> x = {1.0f, 0.0f};
    c.process(x);
    // The first output is the line's initial zero. The second is the delayed 1.0 scaled by the
    // gain set while the detector reads the 0.0, which is -400 dB: above a -401 threshold (1 dB
    // over, ratio 2, so compressed) and below -399 (untouched).
    EXPECT_EQ(x[0], 0.0f);
    if (compressed) EXPECT_LT(x[1], 1.0f);
    else EXPECT_EQ(x[1], 1.0f);
  }
}

TEST(Compressor, RatioOfOneOrLessOrNaNOnlyDelays) {
  for (float ratio : {1.0f, 0.5f, -3.0f, NAN}) {
    SCOPED_TRACE(ratio);
    Compressor c(kRate, -60.0f, ratio, 1.0f, 50.0f, 3.0f, Detector::Peak);
    EXPECT_EQ(c.ratio(), 1.0f);
    // 3 ms at 24 kHz; the attack and release set here cannot matter once the ratio is 1.
    ASSERT_EQ(c.latency(), 72u);
    std::vector<float> in = noise(500, 3);
    std::vector<float> out = in;
    c.process(out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The first 72 outputs are the delay line's initial zeros; after that each output is the
      // input from 72 samples earlier, exactly.
      ASSERT_EQ(out[i], i < 72 ? 0.0f : in[i - 72]) << i;
    }
  }
}

TEST(Compressor, LookaheadLatency) {
  struct Case {
    float lookahead_ms;
    std::size_t latency;
  } cases[] = {{0.0f, 0}, {3.0f, 72}, {5.0f, 120}, {-4.0f, 0}, {NAN, 0}, {0.02f, 0}, {0.021f, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lookahead_ms);
    Compressor comp(kRate, -10.0f, 4.0f, 1.0f, 10.0f, c.lookahead_ms, Detector::Peak);
    EXPECT_EQ(comp.latency(), c.latency);
  }
}

TEST(Compressor, NaNSampleDisablesGainUntilReset) {
  Compressor c(kRate, -30.0f, 4.0f, 1.0f, 10.0f, 0.0f, Detector::Peak);
  std::vector<float> x = {0.5f, NAN, 0.9f, 0.9f};
  c.process(x);
  EXPECT_TRUE(std::isnan(c.envelope()));
  // 0.9 is about -0.9 dB, far over the -30 dB threshold, yet once the envelope is NaN it passes
  // with no gain change.
  EXPECT_EQ(x[2], 0.9f);
  EXPECT_EQ(x[3], 0.9f);
  c.reset();
  std::vector<float> y = {0.9f};
  c.process(y);
  // Reset clears the NaN, so the same loud sample is reduced again.
  EXPECT_LT(y[0], 0.9f);
}

TEST(Compressor, SplitEmptyBlocksAndResetMatchOneCall) {
  const std::vector<float> in = noise(4000, 7);
  for (Detector det : {Detector::Peak, Detector::Rms}) {
    for (float lookahead : {0.0f, 5.0f}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(det) << " " << lookahead);
      const CompressorConfig cfg{-18.0f, 3.0f, 2.0f, 60.0f, lookahead, det};
      auto whole = in;
      Compressor::from_config(kRate, cfg).process(whole);

      Compressor c = Compressor::from_config(kRate, cfg);
      auto pieces = in;
      std::span<float> rest(pieces);
      // The zeros send empty spans, and the sizes around 8, 32 and 256 cross likely block edges.
      // The list cycles until the input is used up.
      const std::size_t sizes[] = {0, 1, 7, 8, 9, 31, 32, 33, 0, 255, 256, 257, 1000};
      for (std::size_t i = 0; !rest.empty(); ++i) {
        // Clamping to what is left makes the last piece short instead of running past the end.
        const std::size_t n = std::min(sizes[i % std::size(sizes)], rest.size());
        c.process(rest.first(n));
        rest = rest.subspan(n);
      }
      EXPECT_EQ(pieces, whole);

      // The rerun only matches the fresh compressor's output if reset clears the envelope, the
      // delay line contents and its position.
      c.reset();
      auto again = in;
      c.process(again);
      EXPECT_EQ(again, whole);
    }
  }
}

}  // namespace
