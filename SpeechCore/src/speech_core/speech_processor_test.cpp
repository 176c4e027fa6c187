/*
 * Checks SpeechProcessor on synthetic sine tones at 24000 Hz. It compares total output length
 * against the rate factor, the fundamental against the pitch factor, and sample values against the
 * volume factor. Helpers build a tone, feed it through process() in 1920-sample chunks and then
 * finish(), and estimate the fundamental from zero crossings. Each test then only picks factors
 * and compares lengths, frequencies or samples.
 */
#include "speech_core/speech_processor.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace speech_core {
namespace {

// Amplitude 0.5 at 24000 samples per second: sample i is 0.5 sin(2 pi hz i / 24000), so 220 Hz
// repeats about every 109 samples.
std::vector<float> sine(double hz, int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) {
    v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / 24000.0));
  }
  return v;
}

// Feeds the input in engine-sized chunks, checking every returned array.
template <class Check>
std::vector<float> runChunks(SpeechProcessor& p, const std::vector<float>& in, Check check) {
  std::vector<float> out;
  // The last chunk is what remains: 30000 samples give 15 full chunks and one of 1200.
  for (std::size_t at = 0; at < in.size(); at += 1920) {
    const auto n = std::min<std::size_t>(1920, in.size() - at);
    auto chunk = p.process({in.data() + at, n});
    check(chunk);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  // finish() runs once after the last chunk, so the tail still held in the stream is both counted
  // and checked.
  auto tail = p.finish();
  check(tail);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<float> run(float rate, float pitch, float volume, const std::vector<float>& in) {
  SpeechProcessor p(rate, pitch, volume);
  return runChunks(p, in, [](const std::vector<float>&) {});
}

// Fundamental by counting upward zero crossings over the steady middle.
double fundamentalHz(const std::vector<float>& v) {
  // Only the middle half is counted. For 24000 samples of 220 Hz that is 12000 samples with about
  // 110 upward crossings, and 110 * 24000 / 12000 gives 220.
  const std::size_t begin = v.size() / 4, end = v.size() * 3 / 4;
  int crossings = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (v[i - 1] < 0.0f && v[i] >= 0.0f) ++crossings;
  }
  return crossings * 24000.0 / static_cast<double>(end - begin);
}

TEST(SpeechProcessor, RateScalesTheTotalLength) {
  const auto in = sine(220, 48000);
  struct Case {
    float rate, expectedRatio;
  } cases[] = {{1, 1}, {2, 0.5f}, {0.25f, 2}, {0.5f, 2}, {5, 1.0f / 3}, {NAN, 1.0f / 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto out = run(c.rate, 1, 1, in);
    // Only rate 1 must keep the length exactly; the other rates get 600 samples of slack, 25 ms at
    // 24000 Hz.
    if (c.rate == 1) {
      EXPECT_EQ(out.size(), in.size());
    } else {
      // Within sonic's rounding: a pitch period or so.
      EXPECT_NEAR(static_cast<double>(out.size()), in.size() * c.expectedRatio, 600.0);
    }
  }
}

TEST(SpeechProcessor, UnitFactorsKeepTheSignal) {
  const auto in = sine(220, 24000);
  const auto out = run(1, 1, 1, in);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_NEAR(fundamentalHz(out), 220.0, 5.0);
}

TEST(SpeechProcessor, PitchShiftsTheFundamentalNotTheLength) {
  const auto in = sine(200, 48000);
  const auto out = run(1, 1.5f, 1, in);
  EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(in.size()), 600.0);
  EXPECT_NEAR(fundamentalHz(out), 300.0, 15.0);
}

// Pitch factors outside 0.5...2 are held at the nearer limit; NaN takes the upper one.
TEST(SpeechProcessor, PitchIsLimitedAndNaNTakesTheUpperBound) {
  const auto in = sine(200, 48000);
  struct Case {
    float pitch;
    double hz;
  } cases[] = {{0.5f, 100}, {0.1f, 100}, {-2, 100}, {2, 400}, {8, 400}, {INFINITY, 400}, {NAN, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pitch);
    const auto out = run(1, c.pitch, 1, in);
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(in.size()), 600.0);
    EXPECT_NEAR(fundamentalHz(out), c.hz, c.hz * 0.05);
  }
}

// A NaN volume is the full level, as a volume above 1 is.
TEST(SpeechProcessor, NaNVolumeKeepsTheFullLevel) {
  const auto in = sine(220, 4800);
  for (const float volume : {NAN, 4.0f}) {
    SCOPED_TRACE(volume);
    const auto out = run(1, 1, volume, in);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); i += 97) EXPECT_NEAR(out[i], in[i], 1e-3f);
  }
}

TEST(SpeechProcessor, VolumeZeroMutesEveryChunk) {
  const auto in = sine(220, 30000);
  // Rate 2 with volume 0: every chunk must be all zeros, yet the total is still about half the
  // input, so muting keeps the length the rate gives.
  SpeechProcessor p(2, 1, 0);
  const auto out = runChunks(p, in, [](const std::vector<float>& chunk) {
    for (float s : chunk) ASSERT_EQ(s, 0.0f);
  });
  EXPECT_NEAR(static_cast<double>(out.size()), in.size() / 2.0, 600.0);  // the length rate gives
}

TEST(SpeechProcessor, NegativeVolumeIsSilentWithoutMuting) {
  // The library's volume is 0; its output is what it makes of that.
  const auto out = run(1, 1, -1, sine(220, 4800));
  ASSERT_EQ(out.size(), 4800u);
  for (float s : out) EXPECT_NEAR(s, 0.0f, 1e-6f);
}

TEST(SpeechProcessor, HalfVolumeHalvesTheSamples) {
  const auto in = sine(220, 4800);
  const auto out = run(1, 1, 0.5f, in);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); i += 97) EXPECT_NEAR(out[i], in[i] * 0.5f, 1e-3f);
}

TEST(SpeechProcessor, EmptyProcessReturnsBufferedSamples) {
  SpeechProcessor p(2, 1, 1);
  const auto in = sine(220, 2000);
  // With rate 2 part of the 2000 samples may stay buffered, so only the sum over process, an empty
  // process and finish must be positive; after finish nothing more comes out.
  std::size_t total = p.process(in).size();
  total += p.process({}).size();
  total += p.finish().size();
  EXPECT_GT(total, 0u);
  EXPECT_TRUE(p.process({}).empty());
}

}  // namespace
}  // namespace speech_core
