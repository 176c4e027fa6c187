#pragma once
// The stage interface of the audio post-processing chain: mono f32 samples,
// processed in place, one block at a time, state carried between blocks.
#include <cstddef>
#include <span>

namespace vtts::comp {

class AudioModule {
 public:
  virtual ~AudioModule() = default;
  // Transforms the block in place; allocates nothing.
  virtual void process(std::span<float> samples) = 0;
  // Back to the state at construction (settings kept).
  virtual void reset() = 0;
  // By how many samples the output lags the input.
  virtual std::size_t latency() const = 0;
};

// Longest delay line a stage holds: 2^18 samples (over a second at 192 kHz).
// Chain building refuses settings that would need more (see check.hpp); a
// stage built directly with a longer lookahead gets this many samples.
inline constexpr std::size_t delay_samples_max = std::size_t{1} << 18;

namespace detail {
// One-pole coefficient of a time constant: 0 (instantaneous) for ms <= 0,
// else exp(-1 / ((ms * 0.001) * sr)) in f32, NaN for a NaN time.
float time_coef(float ms, float sample_rate);
// Delay-line length of a lookahead: (ms * 0.001) * sr rounded half away from
// zero, at least 0 (NaN gives 0), at most delay_samples_max.
std::size_t lookahead_samples(float ms, float sample_rate);
// The same length before the cap, saturated to size_t; for checks.
std::size_t lookahead_samples_uncapped(float ms, float sample_rate);
}  // namespace detail

}  // namespace vtts::comp
