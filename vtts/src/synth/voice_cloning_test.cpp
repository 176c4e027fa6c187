/*
 * Tests the voice-prompt length rules. prompt_sample_count turns seconds at a sample rate into a
 * sample count. kept_prompt_samples uses the config's minimum and maximum prompt durations to
 * decide how many leading samples of a recording to keep, or refuses the recording.
 * check_prompt_durations refuses a config whose minimum is above its maximum. The tests check both
 * results and exact error text.
 */
#include "synth/voice_cloning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vtts::synth {
namespace {

// Tracing the rows: 0.25 s at 2 Hz is 0.5 samples, which rounds to 1; 1.25 s at 2 Hz is 2.5, which
// rounds to 3; 0.2 s is 0.4, which rounds to 0. Negative and NaN durations give 0, and infinity
// saturates to the largest uint64_t.
TEST(PromptSampleCount, RoundsHalfAwayFromZeroAndSaturates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float seconds;
    uint32_t rate;
    uint64_t want;
  } cases[] = {
      {10.0f, 24000, 240000}, {0.25f, 2, 1},  {1.25f, 2, 3},   {0.2f, 2, 0},
      {-1.0f, 24000, 0},      {nan, 24000, 0}, {inf, 24000, std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seconds << " s at " << c.rate << " Hz");
    EXPECT_EQ(prompt_sample_count(c.seconds, c.rate), c.want);
  }
}

// At 24000 Hz the defaults need and keep 240000 samples, so 300000 is cut to its first 240000.
// short_min needs 12000 and keeps at most 24000. The inverted row has 24000 samples, which meets
// its 1 s minimum, and is then cut to 12000 by its 0.5 s maximum.
TEST(KeptPromptSamples, KeepsTheFirstMaximumAndRefusesShortRecordings) {
  const tts_model::TTSConfig defaults;  // 10 s each
  tts_model::TTSConfig short_min;
  short_min.audio_prompt_min_duration = 0.5f;
  short_min.audio_prompt_max_duration = 1.0f;
  tts_model::TTSConfig inverted;  // not refused here: the kept prompt is below the minimum
  inverted.audio_prompt_min_duration = 1.0f;
  inverted.audio_prompt_max_duration = 0.5f;
  struct Case {
    const tts_model::TTSConfig* config;
    std::size_t n;
    std::size_t want;  // 0: refused as too short
  } cases[] = {
      {&defaults, 240000, 240000}, {&defaults, 300000, 240000}, {&defaults, 239999, 0},
      {&short_min, 12000, 12000},  {&short_min, 11999, 0},      {&short_min, 30000, 24000},
      {&inverted, 24000, 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    auto kept = kept_prompt_samples(c.n, *c.config, 24000);
    if (c.want == 0) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().kind(), Error::Kind::InvalidArgument);
    } else {
      ASSERT_TRUE(kept) << kept.error().to_string();
      EXPECT_EQ(*kept, c.want);
    }
  }
  // Durations in this message have two decimals, so 239999 samples (9.99996 s) reads as 10.00s and
  // 11 samples reads as 0.00s.
  EXPECT_EQ(kept_prompt_samples(239999, defaults, 24000).error().to_string(),
            "voice prompt is too short: got 239999 samples (10.00s at 24000Hz), need at least 240000 (10.00s)");
  EXPECT_EQ(kept_prompt_samples(11, short_min, 24000).error().to_string(),
            "voice prompt is too short: got 11 samples (0.00s at 24000Hz), need at least 12000 (0.50s)");
}

// A maximum that rounds to zero samples is a config fault, InvalidData, unlike a short recording,
// which is InvalidArgument.
TEST(KeptPromptSamples, NeverHandsTheEncoderAnEmptyPrompt) {
  tts_model::TTSConfig no_max;
  no_max.audio_prompt_min_duration = 0.0f;
  no_max.audio_prompt_max_duration = 0.00001f;  // 0.24 samples at 24 kHz
  auto kept = kept_prompt_samples(48000, no_max, 24000);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind(), Error::Kind::InvalidData);
  EXPECT_EQ(kept.error().to_string(),
            "audio_prompt_max_duration is 0.00001s, which keeps no sample of a voice prompt at 24000Hz");

  // A duration that is not a number is named as such, with no unit after it.
  tts_model::TTSConfig nan_max;
  nan_max.audio_prompt_min_duration = 0.0f;
  nan_max.audio_prompt_max_duration = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(kept_prompt_samples(48000, nan_max, 24000).error().to_string(),
            "audio_prompt_max_duration is NaN, which keeps no sample of a voice prompt at 24000Hz");

  // With a zero minimum, only the empty recording is refused, and a single sample is kept.
  tts_model::TTSConfig no_min;
  no_min.audio_prompt_min_duration = 0.0f;
  auto empty = kept_prompt_samples(0, no_min, 24000);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "voice prompt is empty: got 0 samples");
  EXPECT_EQ(*kept_prompt_samples(1, no_min, 24000), 1u);
}

// The default config passes, so a minimum of 10.5 s above the default 10 s maximum is the only
// change that triggers the refusal.
TEST(CheckPromptDurations, RefusesAMinimumAboveTheMaximum) {
  tts_model::TTSConfig config;
  EXPECT_TRUE(check_prompt_durations(config));
  config.audio_prompt_min_duration = 10.5f;
  auto refused = check_prompt_durations(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::InvalidData);
  EXPECT_EQ(refused.error().to_string(),
            "audio_prompt_min_duration (10.5s) is greater than audio_prompt_max_duration (10s): every voice prompt "
            "would be cut below its own minimum");
}

}  // namespace
}  // namespace vtts::synth
