#pragma once
// Noise sources of latent sampling.
#include <cstdint>
#include <expected>
#include <vector>

#include "flow_lm/chacha.hpp"
#include "tensor/error.hpp"

namespace vtts::flow_lm {

// Yields the next noise value. Used by one thread at a time; held through a
// std::unique_ptr<Rng> that moves with a generation to its worker thread.
class Rng {
 public:
  virtual ~Rng() = default;
  virtual float sample() = 0;
};

// Normal values of mean 0 and variance `temperature`: ChaCha12 keyed from the
// seed, standard normals by the ziggurat rounded to f32, times sqrt(temperature).
// The sequence for a seed and temperature is fixed to the bit.
class NormalRng final : public Rng {
 public:
  // Fails, with a wrapped error "variation parameter is non-finite in
  // (log)normal distribution", when sqrt(temperature) is not finite (a
  // negative, NaN or infinite temperature).
  [[nodiscard]] static std::expected<NormalRng, tensor::Error> create(uint64_t seed,
                                                                       float temperature);

  float sample() override;

  float std_dev() const noexcept { return std_dev_; }

 private:
  NormalRng(ChaCha12 gen, float std_dev) noexcept : gen_(gen), std_dev_(std_dev) {}

  ChaCha12 gen_;
  float mean_ = 0.0f;
  float std_dev_;
};

// A list of given values (at least one). Not a noise source of this engine:
// nothing draws from it.
class ReplayRng {
 public:
  // Fails with "ReplayRng needs at least one value" for an empty list.
  [[nodiscard]] static std::expected<ReplayRng, tensor::Error> create(std::vector<float> values);

  const std::vector<float>& values() const noexcept { return values_; }
  std::size_t position() const noexcept { return position_; }

 private:
  explicit ReplayRng(std::vector<float> values) noexcept : values_(std::move(values)) {}
  std::vector<float> values_;
  std::size_t position_ = 0;
};

}  // namespace vtts::flow_lm
