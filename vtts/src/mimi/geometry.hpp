#pragma once
// Sizes that follow from a codec configuration: the SEANet stage widths, the
// latent-rate stage between the latent frame rate and the SEANet rate, and
// the samples one latent frame covers. Shared by the decoder and the encoder.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/numeric.hpp"
#include "mimi/config.hpp"
#include "tensor/result.hpp"

namespace vtts::mimi {

struct Geometry {
  uint64_t layers = 0;           // entries of `ratios`
  uint64_t residual_blocks = 0;  // per SEANet layer
  // Product of the ratios, the SEANet stack's overall stride (1 for none).
  uint64_t ratio_product = 1;
  // Stride of the latent-rate stage (upsample / downsample); none when the
  // SEANet rate is within 0.01 of the frame rate and frames pass unchanged.
  std::optional<uint64_t> rate_stride;
  // n_filters * 2^k for k = 0 .. layers: the SEANet widths from the audio
  // side (entry 0) to the transformer side (entry `layers`).
  std::vector<uint64_t> widths;

  uint64_t rate_factor() const noexcept { return rate_stride.value_or(1); }
  // rate_factor * ratio_product: 1920 for 24 kHz at 12.5 frames per second.
  uint64_t samples_per_frame() const noexcept { return base::saturating_mul(rate_factor(), ratio_product); }
};

// Index of entry k of a SEANet stack's `model` list, which counts the
// activations too: layer i starts at 1 + i (residual_blocks + 2).
inline uint64_t seanet_index(const Geometry& g, uint64_t i, uint64_t offset) noexcept {
  return offset + i * (g.residual_blocks + 2);
}

// dilation_base^j, the dilation of residual block j of a layer; fails when it
// overflows 64 bits.
[[nodiscard]] tensor::Result<uint64_t> residual_dilation(const MimiConfig& config, uint64_t j);

// Fails when a size overflows 64 bits (a ratio product or kernel, a width, a
// layer index, or a rate stride whose kernel 2 u does not fit): no
// real checkpoint comes near, and the weight shapes could not be formed.
[[nodiscard]] tensor::Result<Geometry> geometry(const MimiConfig& config);

}  // namespace vtts::mimi
