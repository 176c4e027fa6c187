#pragma once
// Feed-forward hard-knee compressor with a peak or RMS level detector and an
// optional lookahead delay. All arithmetic is f32, sample by sample, so that a
// stream gives the same output however it is split into blocks.
#include <cstdint>
#include <span>
#include <vector>

#include "comp/audio_module.hpp"

namespace vtts::comp::compressor {

// How the level is followed. For a constant input of amplitude 0.5: Peak
// follows 0.5; Rms follows 0.25 and reads it back as sqrt(0.25) = 0.5.
enum class Detector : uint8_t { Peak, Rms };

struct CompressorConfig {
  float threshold_db = 0.0f;  // relative to full scale (amplitude 1.0)
  float ratio = 1.0f;         // above the threshold; below 1 or NaN acts as 1
  float attack_ms = 0.0f;
  float release_ms = 0.0f;
  float lookahead_ms = 0.0f;  // the output lags the input by this much
  Detector detector = Detector::Peak;

  bool operator==(const CompressorConfig&) const = default;
};

class Compressor final : public AudioModule {
 public:
  // Times <= 0 make the stage instantaneous; a negative or NaN lookahead gives
  // no delay. The lookahead is expected to pass check() (see check.hpp).
  Compressor(uint32_t sample_rate, float threshold_db, float ratio, float attack_ms,
             float release_ms, float lookahead_ms, Detector detector);
  static Compressor from_config(uint32_t sample_rate, const CompressorConfig& config);

  void process(std::span<float> samples) override;
  void reset() override;
  std::size_t latency() const override { return delay_.size(); }

  float envelope() const noexcept { return envelope_; }
  float attack_coef() const noexcept { return attack_coef_; }
  float release_coef() const noexcept { return release_coef_; }
  float ratio() const noexcept { return ratio_; }

 private:
  std::vector<float> delay_;
  std::size_t pos_ = 0;
  float threshold_db_;
  float ratio_;
  float attack_coef_;
  float release_coef_;
  float envelope_ = 0.0f;  // amplitude for Peak, squared amplitude for Rms
  Detector detector_;
};

}  // namespace vtts::comp::compressor

namespace vtts::comp {
using compressor::Compressor;
using compressor::CompressorConfig;
using compressor::Detector;
}  // namespace vtts::comp
