#pragma once
// How much of a recording becomes a cloned voice's prompt. The checkpoint's
// configuration bounds it in seconds (audio_prompt_min_duration and
// audio_prompt_max_duration, 10 s each by default); a recording is taken
// from its start, cut to the maximum.
#include <cstddef>
#include <cstdint>

#include "error.hpp"
#include "tts_model/config.hpp"

namespace vtts::synth {

// seconds × rate_hz in 32-bit floats, rounded half away from zero; a negative
// or NaN product gives 0, one past the range the largest count.
uint64_t prompt_sample_count(float seconds, uint32_t rate_hz) noexcept;

// The number of leading samples of an `n`-sample recording at `rate_hz` kept
// as the voice prompt: min(n, max samples). Fewer than the minimum is
// InvalidArgument "voice prompt is too short: ..."; an empty prompt (a
// maximum that rounds to no sample, or an empty recording with no minimum)
// is refused too, since the encoder makes nothing of it.
[[nodiscard]] Result<std::size_t> kept_prompt_samples(std::size_t n, const tts_model::TTSConfig& config,
                                                      uint32_t rate_hz);

// Refuses a configuration whose minimum prompt is longer than its maximum:
// every recording would be cut below the minimum it was checked against.
[[nodiscard]] Result<void> check_prompt_durations(const tts_model::TTSConfig& config);

}  // namespace vtts::synth
