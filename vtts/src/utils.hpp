#pragma once
// Audio helpers for the engine's callers.
#include <cstdint>
#include <span>

#include "tensor/result.hpp"

namespace vtts::utils {

// The loudness a voice prompt is brought to before it is encoded, in LUFS.
inline constexpr double prompt_loudness_lufs = -18.0;
// Below this RMS (after the mean is removed) a recording is taken as silence
// and gets no gain: the meter's gating would otherwise amplify noise.
inline constexpr float loudness_gate_rms = 0.002f;

// Removes the mean of one channel of samples at `sample_rate_hz`, then, unless
// the result is below the RMS gate, scales it so that its EBU R 128 integrated
// loudness is -18 LUFS. Nothing is clipped: peaks may exceed 1.0. Too short a
// recording to measure (under 400 ms) keeps its level. Fails only when the
// meter cannot be made or refuses the samples; the mean removal stays.
[[nodiscard]] tensor::Result<void> normalize_loudness(std::span<float> samples, uint32_t sample_rate_hz);

}  // namespace vtts::utils
