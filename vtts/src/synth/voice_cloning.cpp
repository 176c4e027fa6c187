/*
 * Converts the checkpoint's prompt bounds from seconds into sample counts and decides how many
 * leading samples of a recording become a voice prompt. A separate check refuses configurations
 * whose minimum exceeds their maximum.
 */
#include "synth/voice_cloning.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/numeric.hpp"
#include "float_text.hpp"

namespace vtts::synth {

namespace {

// A duration in messages: "0.5s", but "NaN" and "inf" bare ("NaNs" misreads).
std::string seconds_text(float seconds) {
  return std::isfinite(seconds) ? float_text(seconds) + "s" : float_text(seconds);
}

}  // namespace

uint64_t prompt_sample_count(float seconds, uint32_t rate_hz) noexcept {
  // The product and rounding happen in float. For example, 10 s at 24000 Hz gives 240000, and 0.5
  // s at 3 Hz gives 1.5, which rounds to 2.
  return base::saturating_cast<uint64_t>(std::round(seconds * static_cast<float>(rate_hz)));
}

Result<std::size_t> kept_prompt_samples(std::size_t n, const tts_model::TTSConfig& config, uint32_t rate_hz) {
  const float rate = static_cast<float>(rate_hz);
  const uint64_t min_samples = prompt_sample_count(config.audio_prompt_min_duration, rate_hz);
  if (n < min_samples) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("voice prompt is too short: got {} samples ({:.2f}s at {}Hz), need at least {} ({:.2f}s)", n,
                    static_cast<float>(n) / rate, rate_hz, min_samples, config.audio_prompt_min_duration)));
  }
  const uint64_t max_samples = prompt_sample_count(config.audio_prompt_max_duration, rate_hz);
  // For example, a 300000-sample recording with a maximum of 240000 keeps 240000 samples.
  const std::size_t kept = std::min<uint64_t>(max_samples, n);
  if (kept > 0) return kept;
  // A zero result comes either from a maximum that rounds to no sample, which is a configuration
  // fault, or from an empty recording, which passes the minimum check only when the minimum is 0.
  if (max_samples == 0) {
    return std::unexpected(Error::invalid_data(
        fmt::format("audio_prompt_max_duration is {}, which keeps no sample of a voice prompt at {}Hz",
                    seconds_text(config.audio_prompt_max_duration), rate_hz)));
  }
  return std::unexpected(Error::invalid_argument("voice prompt is empty: got 0 samples"));
}

Result<void> check_prompt_durations(const tts_model::TTSConfig& config) {
  if (config.audio_prompt_min_duration > config.audio_prompt_max_duration) {
    return std::unexpected(Error::invalid_data(
        fmt::format("audio_prompt_min_duration ({}) is greater than audio_prompt_max_duration ({}): every voice "
                    "prompt would be cut below its own minimum",
                    seconds_text(config.audio_prompt_min_duration), seconds_text(config.audio_prompt_max_duration))));
  }
  return {};
}

}  // namespace vtts::synth
