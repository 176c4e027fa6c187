#include "utils.hpp"

#include <ebur128.h>

#include <cmath>
#include <memory>
#include <string>

#include "tensor/error.hpp"

namespace vtts::utils {

namespace {

struct MeterFree {
  void operator()(ebur128_state* st) const noexcept { ebur128_destroy(&st); }
};
using Meter = std::unique_ptr<ebur128_state, MeterFree>;

// The meter's own names for its failures.
std::string meter_failure(int code) {
  switch (code) {
    case EBUR128_ERROR_NOMEM: return "NoMem";
    case EBUR128_ERROR_INVALID_MODE: return "Invalid Mode";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "Invalid Channel Index";
    default: return "loudness meter error " + std::to_string(code);
  }
}

}  // namespace

tensor::Result<void> normalize_loudness(std::span<float> samples, uint32_t sample_rate_hz) {
  if (samples.empty()) return {};
  const double n = static_cast<double>(samples.size());

  // Sums in double, in sample order: float drifts over minutes of audio.
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x);
  const float mean = static_cast<float>(sum / n);
  for (float& x : samples) x -= mean;

  double squares = 0.0;
  for (float x : samples) squares += static_cast<double>(x) * static_cast<double>(x);
  const float rms = static_cast<float>(std::sqrt(squares / n));
  if (rms < loudness_gate_rms) return {};

  // libebur128 gives no reason when it cannot make a meter (allocation, or a
  // rate it does not take); it names that case NoMem.
  Meter meter(ebur128_init(1, sample_rate_hz, EBUR128_MODE_I));
  if (!meter) return std::unexpected(tensor::Error::msg(meter_failure(EBUR128_ERROR_NOMEM)));
  if (int rc = ebur128_add_frames_float(meter.get(), samples.data(), samples.size()); rc != EBUR128_SUCCESS) {
    return std::unexpected(tensor::Error::msg(meter_failure(rc)));
  }
  double loudness = 0.0;
  if (ebur128_loudness_global(meter.get(), &loudness) != EBUR128_SUCCESS || !std::isfinite(loudness)) return {};

  const float gain = static_cast<float>(std::pow(10.0, (prompt_loudness_lufs - loudness) / 20.0));
  if (std::isnan(gain) || std::isinf(gain)) return {};
  for (float& x : samples) x *= gain;
  return {};
}

}  // namespace vtts::utils
