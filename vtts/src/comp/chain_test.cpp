/*
 * Tests the post chain end to end: building from configs and from the gain-plus-limiter preset,
 * latency as a sum of delay lines, gain factors, stage order, invariance under block splitting and
 * reset, and refusals with their exact messages. Most tests compare the outputs of two chains bit
 * for bit on seeded noise.
 */
#include "comp/chain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "comp/check.hpp"

namespace {

using namespace vtts::comp;
using Kind = vtts::Error::Kind;

constexpr uint32_t kRate = 24000;

// Uniform noise in ±1.2 with a fixed seed, so runs repeat and peaks go past both 0 dBFS and the -1
// dB limiter ceiling.
std::vector<float> noise(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.2f, 1.2f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// Threshold -18 dB, ratio 3, attack 5 ms, release 60 ms, 5 ms lookahead (120 samples at 24 kHz),
// RMS detector.
const CompressorConfig kComp5ms{-18.0f, 3.0f, 5.0f, 60.0f, 5.0f, Detector::Rms};
// 3 ms lookahead (72 samples at 24 kHz), -1 dB ceiling, 100 ms release: the preset's limiter
// written as a config.
const LimiterConfig kLim3ms{3.0f, -1.0f, 100.0f};

TEST(Chain, EmptyChainChangesNothing) {
  auto chain = Chain::from_modules(kRate, {});
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->latency(), 0u);
  auto x = noise(100, 1);
  auto y = x;
  chain->process(y);
  EXPECT_EQ(y, x);
}

TEST(Chain, GainCompressorLimiterAt24kHz) {
  auto chain = Chain::gain_compressor_limiter(kRate, 0.0f);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->modules().size(), 2u);
  EXPECT_EQ(chain->latency(), 72u);
  EXPECT_EQ(chain->sample_rate(), kRate);
  EXPECT_EQ(std::get<Gain>(chain->modules()[0].stage()).factor, 1.0f);
  const auto& lim = std::get<Limiter>(chain->modules()[1].stage());
  EXPECT_EQ(lim.ceiling(), 0.8912509f);
  // exp(-1 / (24000 * 0.1)), the 100 ms release at 24 kHz.
  EXPECT_EQ(lim.release_coef(), 0.99958342f);
  EXPECT_EQ(lim.gain(), 1.0f);

  // The same as a gain and a limiter built from configs.
  auto built = Chain::from_modules(kRate, std::vector<ModuleConfig>{GainConfig{-3.0f}, kLim3ms});
  auto ready = Chain::gain_compressor_limiter(kRate, -3.0f);
  auto a = noise(2000, 2);
  auto b = a;
  built->process(a);
  ready->process(b);
  EXPECT_EQ(a, b);
}

TEST(Chain, LatencyIsSumOfDelayLines) {
  const std::vector<ModuleConfig> modules = {kComp5ms, GainConfig{2.0f}, kLim3ms};
  auto chain = Chain::from_config(ChainConfig{modules, kRate});
  ASSERT_TRUE(chain);
  // 120 samples from the compressor's 5 ms lookahead and 72 from the limiter's 3 ms; the gain adds
  // 0.
  EXPECT_EQ(chain->latency(), 120u + 72u);
}

TEST(Chain, GainFactors) {
  struct Case {
    float db, factor;
  } cases[] = {{-6.0f, 0.5011872f}, {20.0f, 10.0f}, {0.0f, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    auto m = ModuleConfig(GainConfig{c.db}).build(kRate);
    EXPECT_EQ(std::get<Gain>(m.stage()).factor, c.factor);
    EXPECT_EQ(m.latency(), 0u);
  }
}

TEST(Chain, StageOrderMatters) {
  // With zero lookahead the limiter acts without delay, so the first output sample already shows
  // its effect.
  const LimiterConfig instant{0.0f, -1.0f, 100.0f};
  auto gain_first = Chain::from_modules(kRate, std::vector<ModuleConfig>{GainConfig{6.0f}, instant});
  auto limit_first = Chain::from_modules(kRate, std::vector<ModuleConfig>{instant, GainConfig{6.0f}});
  std::vector<float> a(8, 0.8f), b(8, 0.8f);
  gain_first->process(a);
  limit_first->process(b);
  // Gain first: 0.8 times about 1.995 is about 1.6, which is over the ceiling, so the limiter
  // pulls it down to 0.8912509. Limit first: 0.8 is under the ceiling and passes, then gets the
  // full +6 dB.
  EXPECT_FLOAT_EQ(a[0], 0.8912509f);
  EXPECT_FLOAT_EQ(b[0], 0.8f * 1.9952623f);
}

TEST(Chain, SplitEmptyBlocksAndResetMatchOneCall) {
  const std::vector<ModuleConfig> modules = {GainConfig{4.0f}, kComp5ms, kLim3ms};
  const auto in = noise(5000, 5);
  auto whole = in;
  Chain::from_modules(kRate, modules)->process(whole);

  auto chain = Chain::from_modules(kRate, modules);
  auto pieces = in;
  std::span<float> rest(pieces);
  // The cycle includes an empty block and sizes on both sides of 192 and of the delay lengths, so
  // ring-buffer wraps and empty calls are exercised; the output must equal that of a single call.
  const std::size_t sizes[] = {1, 1920, 0, 7, 191, 192, 193, 480};
  for (std::size_t i = 0; !rest.empty(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], rest.size());
    chain->process(rest.first(n));
    rest = rest.subspan(n);
  }
  EXPECT_EQ(pieces, whole);

  // After reset the same chain must reproduce the first output exactly.
  chain->reset();
  auto again = in;
  chain->process(again);
  EXPECT_EQ(again, whole);
}

TEST(Chain, RefusesSettingsThatMakeNaNAudioOrHugeDelayLines) {
  struct Case {
    std::vector<ModuleConfig> modules;
    uint32_t rate;
    std::string_view message;
  } cases[] = {
      {{GainConfig{NAN}}, kRate, "post chain stage 0: gain gain_db must be a finite number, got NaN"},
      {{GainConfig{800.0f}}, kRate,
       "post chain stage 0: gain gain_db is 800; its linear factor overflows, so the gain must be "
       "lower"},
      {{GainConfig{0.0f}, LimiterConfig{3.0f, -1.0f, NAN}}, kRate,
       "post chain stage 1: limiter release_ms must be a finite number, got NaN"},
      {{LimiterConfig{INFINITY, -1.0f, 100.0f}}, kRate,
       "post chain stage 0: limiter lookahead_ms must be a finite number, got inf"},
      {{CompressorConfig{-INFINITY, 1.0f, 1.0f, 1.0f, 0.0f, Detector::Peak}}, kRate,
       "post chain stage 0: compressor threshold_db must be a finite number, got -inf"},
      {{CompressorConfig{-20.0f, 2.0f, NAN, 1.0f, 0.0f, Detector::Peak}}, kRate,
       "post chain stage 0: compressor attack_ms must be a finite number, got NaN"},
      {{CompressorConfig{-20.0f, 2.0f, 1.0f, 1.0f, 1e9f, Detector::Peak}}, kRate,
       "post chain stage 0: compressor lookahead_ms is 1000000000; a lookahead may be at most "
       "1000 ms"},
      {{LimiterConfig{1000.0f, -1.0f, 100.0f}}, 4'000'000'000u,
       "post chain stage 0: limiter lookahead of 1000 ms at 4000000000 Hz needs 4000000000 delay "
       "samples; the limit is 262144"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto chain = Chain::from_modules(c.rate, c.modules);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().kind(), Kind::InvalidArgument);
    EXPECT_EQ(chain.error().to_string(), c.message);
  }
  // The rate-free check passes a long-but-allowed lookahead; the build at a
  // sane rate accepts it.
  const std::vector<ModuleConfig> second = {LimiterConfig{1000.0f, -1.0f, 100.0f}};
  // 1000 ms is at lookahead_ms_max, not over it, so only the rate check could refuse it; at 24 kHz
  // it needs 24000 samples, which is under the limit.
  EXPECT_TRUE(check_modules(second));
  EXPECT_EQ(Chain::from_modules(kRate, second)->latency(), 24000u);

  // The preset refuses a NaN gain as well.
  EXPECT_FALSE(Chain::gain_compressor_limiter(kRate, NAN));
  // Out-of-range settings that the stages absorb stay allowed.
  const std::vector<ModuleConfig> absorbed = {
      CompressorConfig{-20.0f, 0.5f, -1.0f, 0.0f, -3.0f, Detector::Rms},
      LimiterConfig{-1.0f, 3.0f, -10.0f}};
  auto chain = Chain::from_modules(kRate, absorbed);
  ASSERT_TRUE(chain);
  // Both negative lookaheads round to a negative sample count, which saturates to 0.
  EXPECT_EQ(chain->latency(), 0u);
}

}  // namespace
