#pragma once
// What the post chain refuses from its callers. The stages themselves absorb
// odd settings (a time <= 0 is instantaneous, a ratio below 1 is no
// compression, a negative lookahead is no delay), but some settings would only
// give not-a-number audio or a delay line of unbounded size:
//   - any setting that is not a finite number (JSON cannot carry them; a NaN
//     limiter release or gain makes every sample NaN);
//   - a lookahead over lookahead_ms_max;
//   - a gain whose linear factor is not finite (over about +770 dB);
//   - with a sample rate, a delay line longer than delay_samples_max.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vtts::comp {

struct ModuleConfig;

inline constexpr float lookahead_ms_max = 1000.0f;

// InvalidArgument naming the stage kind and setting.
[[nodiscard]] Result<void> check(const ModuleConfig& config);
// Each stage by check(); a refusal names the stage's position: "post chain
// stage 2: ...".
[[nodiscard]] Result<void> check_modules(std::span<const ModuleConfig> modules);
// As above, and each delay line at `sample_rate` fits delay_samples_max.
[[nodiscard]] Result<void> check_modules(std::span<const ModuleConfig> modules,
                                         uint32_t sample_rate);

// "{stage} lookahead of {ms} ms at {rate} Hz needs {n} delay samples; the limit is {max}".
std::string delay_too_long_message(std::string_view stage, float lookahead_ms, uint32_t sample_rate,
                               std::size_t samples);

}  // namespace vtts::comp
