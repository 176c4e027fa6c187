/*
 * Creates and draws from the normal noise source, and checks replay lists. NormalRng scales
 * ziggurat standard normals drawn from ChaCha12, cast to float, by sqrt(temperature) and offsets
 * them by mean 0.
 */
#include "flow_lm/rng.hpp"

#include <cmath>

#include "flow_lm/ziggurat.hpp"

namespace vtts::flow_lm {

std::expected<NormalRng, tensor::Error> NormalRng::create(uint64_t seed, float temperature) {
  // Temperature 0 gives deviation 0, so every sample is exactly 0.
  const float std_dev = std::sqrt(temperature);
  if (!std::isfinite(std_dev)) {
    return std::unexpected(
        tensor::Error::wrap_text("variation parameter is non-finite in (log)normal distribution"));
  }
  return NormalRng(ChaCha12::from_seed(seed), std_dev);
}

float NormalRng::sample() {
  const auto z = static_cast<float>(standard_normal(gen_));
  const float scaled = std_dev_ * z;
  return mean_ + scaled;
}

std::expected<ReplayRng, tensor::Error> ReplayRng::create(std::vector<float> values) {
  if (values.empty()) return std::unexpected(tensor::Error::msg("ReplayRng needs at least one value"));
  return ReplayRng(std::move(values));
}

}  // namespace vtts::flow_lm
