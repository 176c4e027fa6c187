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
      peak_mag_(delay_.size()),
      peak_at_(delay_.size()),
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
      // The largest magnitude in the line (zeros and NaNs never raise it
      // above 0): the front leaves once it is n samples old, and the new
      // sample drops every one queued before it that is no larger.
      if (peak_len_ > 0 && count_ - peak_at_[peak_head_] >= n) {
        peak_head_ = peak_head_ + 1 == n ? 0 : peak_head_ + 1;
        --peak_len_;
      }
      const float a = std::fabs(x);
      if (a > 0.0f) {
        // Ring positions: head < n and len <= n, so one wrap at most.
        auto slot = [&](std::size_t i) { return peak_head_ + i >= n ? peak_head_ + i - n : peak_head_ + i; };
        while (peak_len_ > 0 && !(peak_mag_[slot(peak_len_ - 1)] > a)) --peak_len_;
        const std::size_t back = slot(peak_len_);
        peak_mag_[back] = a;
        peak_at_[back] = count_;
        ++peak_len_;
      }
      ++count_;
      if (peak_len_ > 0) peak = peak_mag_[peak_head_];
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
  peak_head_ = peak_len_ = 0;
  count_ = 0;
}

}  // namespace vtts::comp::limiter
