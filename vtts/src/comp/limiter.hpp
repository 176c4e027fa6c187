#pragma once
// Lookahead peak limiter: keeps the output under a ceiling by dropping its gain
// at once to the level that the loudest sample in the delay line needs, and
// letting it rise back with a one-pole release. All arithmetic is f32.
#include <cstdint>
#include <span>
#include <vector>

#include "comp/audio_module.hpp"

namespace vtts::comp {
class Chain;
}

namespace vtts::comp::limiter {

struct LimiterConfig {
  float lookahead_ms = 0.0f;
  float ceiling_db = 0.0f;  // magnitude only: +1 and -1 both mean 1 dB below full scale
  float release_ms = 0.0f;

  bool operator==(const LimiterConfig&) const = default;
};

class Limiter final : public AudioModule {
 public:
  // A release <= 0 makes the gain jump back at once; a negative or NaN
  // lookahead gives no delay. The lookahead is expected to pass check().
  Limiter(uint32_t sample_rate, float lookahead_ms, float ceiling_db, float release_ms);
  static Limiter from_config(uint32_t sample_rate, const LimiterConfig& config);

  void process(std::span<float> samples) override;
  void reset() override;
  std::size_t latency() const override { return delay_.size(); }

  float ceiling() const noexcept { return ceiling_; }
  float release_coef() const noexcept { return release_coef_; }
  float gain() const noexcept { return gain_; }

 private:
  friend class vtts::comp::Chain;  // builds the ready-made chain's limiter from raw settings
  Limiter(std::size_t delay_samples, float ceiling, float release_coef);

  std::vector<float> delay_;
  std::size_t pos_ = 0;
  // The line's peak kept as it slides: magnitudes in decreasing order, each
  // with the sample count at which it entered (a ring of delay_.size()), so
  // that a sample costs O(1) instead of a pass over the line.
  std::vector<float> peak_mag_;
  std::vector<uint64_t> peak_at_;
  std::size_t peak_head_ = 0, peak_len_ = 0;
  uint64_t count_ = 0;
  float ceiling_;
  float release_coef_;
  float gain_ = 1.0f;
};

}  // namespace vtts::comp::limiter

namespace vtts::comp {
using limiter::Limiter;
using limiter::LimiterConfig;
}  // namespace vtts::comp
