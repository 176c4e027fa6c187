#include "comp/limiter.hpp"

#include <algorithm>
#include <cmath>

namespace vtts::comp::limiter {

Limiter::Limiter(uint32_t sample_rate, float lookahead_ms, float ceiling_db, float release_ms)
    : Limiter(detail::lookahead_samples(lookahead_ms, static_cast<float>(sample_rate)),
              std::pow(10.0f, std::fabs(ceiling_db) * -0.05f),
              detail::time_coef(release_ms, static_cast<float>(sample_rate))) {}

Limiter::Limiter(std::size_t delay_samples, float ceiling, float release_coef)
    : delay_(std::min(delay_samples, delay_samples_max), 0.0f),
      ceiling_(ceiling),
      release_coef_(release_coef) {}

Limiter Limiter::from_config(uint32_t sample_rate, const LimiterConfig& c) {
  return Limiter(sample_rate, c.lookahead_ms, c.ceiling_db, c.release_ms);
}

void Limiter::process(std::span<float> samples) {
  const std::size_t n = delay_.size();
  float gain = gain_;
  for (float& sample : samples) {
    const float x = sample;
    float y;
    float peak = 0.0f;
    if (n == 0) {
      y = x;
      peak = std::fabs(x);
    } else {
      y = delay_[pos_];
      delay_[pos_] = x;
      if (++pos_ == n) pos_ = 0;
      // Recomputed over the whole line every sample; a NaN never raises it.
      for (float e : delay_) {
        const float a = std::fabs(e);
        peak = a > peak ? a : peak;
      }
    }
    const float target = peak > ceiling_ ? ceiling_ / peak : 1.0f;
    gain = target < gain ? target : target + release_coef_ * (gain - target);
    sample = y * gain;
  }
  gain_ = gain;
}

void Limiter::reset() {
  gain_ = 1.0f;
  std::fill(delay_.begin(), delay_.end(), 0.0f);
  pos_ = 0;
}

}  // namespace vtts::comp::limiter
