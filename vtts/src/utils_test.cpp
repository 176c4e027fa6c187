#include "utils.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

namespace vtts::utils {
namespace {

constexpr uint32_t rate = 24000;

std::vector<float> sine(std::size_t n, float amplitude, float offset = 0.0f, double hz = 997.0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = offset + amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
  }
  return v;
}

// An independent measurement with a fresh meter.
double integrated_lufs(const std::vector<float>& v) {
  ebur128_state* st = ebur128_init(1, rate, EBUR128_MODE_I);
  EXPECT_NE(st, nullptr);
  EXPECT_EQ(ebur128_add_frames_float(st, v.data(), v.size()), EBUR128_SUCCESS);
  double lufs = 0.0;
  EXPECT_EQ(ebur128_loudness_global(st, &lufs), EBUR128_SUCCESS);
  ebur128_destroy(&st);
  return lufs;
}

double mean_of(const std::vector<float>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

TEST(NormalizeLoudness, BringsTonesToMinus18LufsWithoutLimiting) {
  struct Case {
    const char* what;
    float amplitude;
    float offset;
    float spike;  // one sample this far above the tone every 0.1 s
  } cases[] = {
      {"quiet tone", 0.01f, 0.0f, 0.0f},
      {"loud tone over a DC offset", 0.9f, 0.3f, 0.0f},
      {"quiet tone with clicks", 0.02f, 0.0f, 0.15f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> v = sine(3 * rate, c.amplitude, c.offset);
    for (std::size_t i = 0; c.spike > 0 && i < v.size(); i += rate / 10) v[i] += c.spike;
    const double before = integrated_lufs(v);
    ASSERT_TRUE(normalize_loudness(v, rate));
    EXPECT_NEAR(integrated_lufs(v), -18.0, 0.1) << "measured " << before << " LUFS before";
    EXPECT_NEAR(mean_of(v), 0.0, 1e-4);
    if (c.spike > 0) {
      // The gain lifts the clicks past full scale; nothing clips them.
      EXPECT_GT(*std::max_element(v.begin(), v.end()), 1.0f);
    }
  }
}

TEST(NormalizeLoudness, QuietOrSilentInputKeepsItsLevelAfterTheMeanRemoval) {
  // Empty: nothing to do.
  std::vector<float> empty;
  EXPECT_TRUE(normalize_loudness(empty, rate));

  // A constant offset is all mean: it becomes exact zeros and gets no gain.
  std::vector<float> offset(rate, 0.25f);
  ASSERT_TRUE(normalize_loudness(offset, rate));
  EXPECT_EQ(offset, std::vector<float>(rate, 0.0f));

  std::vector<float> zeros(rate, 0.0f);
  ASSERT_TRUE(normalize_loudness(zeros, rate));
  EXPECT_EQ(zeros, std::vector<float>(rate, 0.0f));

  // A square wave's RMS is its amplitude: 0.0019 is under the gate and stays
  // as it is, 0.0021 is measured and raised.
  auto square = [](float a) {
    std::vector<float> v(2 * rate);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i / 12) % 2 ? a : -a;
    return v;
  };
  std::vector<float> under = square(0.0019f);
  const std::vector<float> under_before = under;
  ASSERT_TRUE(normalize_loudness(under, rate));
  EXPECT_EQ(under, under_before);
  std::vector<float> over = square(0.0021f);
  ASSERT_TRUE(normalize_loudness(over, rate));
  EXPECT_GT(std::abs(over[0]), 0.01f);

  // Too short to measure (under one 400 ms block): centred, no gain.
  std::vector<float> short_tone = sine(rate / 4, 0.5f, 0.5f);
  const std::vector<float> centred_peak = sine(rate / 4, 0.5f);
  ASSERT_TRUE(normalize_loudness(short_tone, rate));
  EXPECT_NEAR(*std::max_element(short_tone.begin(), short_tone.end()),
              *std::max_element(centred_peak.begin(), centred_peak.end()), 1e-3);
}

TEST(NormalizeLoudness, MeterFailureIsReportedAndTheMeanRemovalStays) {
  std::vector<float> v = sine(rate, 0.5f, 0.25f);
  auto r = normalize_loudness(v, 0);  // no meter runs at 0 Hz
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "NoMem");
  EXPECT_NEAR(mean_of(v), 0.0, 1e-4);
  EXPECT_LE(*std::max_element(v.begin(), v.end()), 0.5f + 1e-6f);
}

}  // namespace
}  // namespace vtts::utils
