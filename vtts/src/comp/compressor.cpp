/*
 * Implements a feed-forward compressor. A one-pole envelope follows the input's magnitude (peak)
 * or its square (RMS), and the level above the threshold is scaled down by the ratio. The
 * resulting gain is applied to a copy of the input held back in a ring buffer of lookahead length.
 * The envelope, the ring buffer and its position persist between process calls, and reset zeroes
 * them.
 */
#include "comp/compressor.hpp"

#include <algorithm>
#include <cmath>

namespace vtts::comp::compressor {

Compressor::Compressor(uint32_t sample_rate, float threshold_db, float ratio, float attack_ms,
                       float release_ms, float lookahead_ms, Detector detector)
    : delay_(detail::lookahead_samples(lookahead_ms, static_cast<float>(sample_rate)), 0.0f),
      threshold_db_(threshold_db),
      ratio_(std::isnan(ratio) ? 1.0f : std::max(ratio, 1.0f)),
      attack_coef_(detail::time_coef(attack_ms, static_cast<float>(sample_rate))),
      release_coef_(detail::time_coef(release_ms, static_cast<float>(sample_rate))),
      detector_(detector) {}

Compressor Compressor::from_config(uint32_t sample_rate, const CompressorConfig& c) {
  return Compressor(sample_rate, c.threshold_db, c.ratio, c.attack_ms, c.release_ms,
                    c.lookahead_ms, c.detector);
}

void Compressor::process(std::span<float> samples) {
  if (samples.empty()) return;
  // A ratio of 3 gives k = -2/3, so a level 6 dB over the threshold yields -4 dB of gain.
  const float k = 1.0f / ratio_ - 1.0f;
  const std::size_t n = delay_.size();
  const bool rms = detector_ == Detector::Rms;
  float env = envelope_;
  for (float& sample : samples) {
    const float x = sample;
    const float d = rms ? x * x : std::fabs(x);
    // Attack applies while the detector rises and release while it falls; a coefficient of 0 sets
    // env to d at once.
    const float c = d > env ? attack_coef_ : release_coef_;
    env = d + c * (env - d);
    // fmax takes the number over a NaN: a NaN envelope reads as silence.
    const float level = rms ? std::sqrt(std::fmax(env, 0.0f)) : env;
    const float level_db = 20.0f * std::log10(level + 1e-20f);  // silence: -400 dB
    const float g =
        level_db > threshold_db_ ? std::pow(10.0f, (k * (level_db - threshold_db_)) * 0.05f) : 1.0f;
    if (n == 0) {
      sample = x * g;
    } else {
      // The gain from the current input is applied to the sample read from n samples back, so gain
      // changes lead the audio they act on; reading before writing gives a latency of exactly n.
      sample = g * delay_[pos_];
      delay_[pos_] = x;
      if (++pos_ == n) pos_ = 0;
    }
  }
  envelope_ = env;
}

void Compressor::reset() {
  envelope_ = 0.0f;
  std::fill(delay_.begin(), delay_.end(), 0.0f);
  pos_ = 0;
}

}  // namespace vtts::comp::compressor
