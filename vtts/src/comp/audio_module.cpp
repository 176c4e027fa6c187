#include "comp/audio_module.hpp"

#include <algorithm>
#include <cmath>

#include "base/numeric.hpp"

namespace vtts::comp::detail {

float time_coef(float ms, float sample_rate) {
  if (ms <= 0.0f) return 0.0f;
  return std::exp(-1.0f / ((ms * 0.001f) * sample_rate));
}

std::size_t lookahead_samples_uncapped(float ms, float sample_rate) {
  const float n = std::round((ms * 0.001f) * sample_rate);
  // saturating_cast maps NaN to 0 and negatives to 0 for an unsigned target.
  return base::saturating_cast<std::size_t>(n);
}

std::size_t lookahead_samples(float ms, float sample_rate) {
  return std::min(lookahead_samples_uncapped(ms, sample_rate), delay_samples_max);
}

}  // namespace vtts::comp::detail
