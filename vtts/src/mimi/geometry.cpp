/*
 * Turns a codec config into the sizes the encoder and decoder build from, refusing any that would
 * not fit 64 bits. Each limit is checked before the multiplication it guards. geometry fills in
 * the layer count, the product of the ratios, an optional latent-rate stride and the doubling
 * stage widths. residual_dilation raises dilation_base to a block's index by repeated
 * multiplication.
 */
#include "mimi/geometry.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/numeric.hpp"

namespace vtts::mimi {

tensor::Result<Geometry> geometry(const MimiConfig& config) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  Geometry g;
  g.layers = config.ratios.size();
  g.residual_blocks = config.n_residual_layers;
  // Bounds the block count so that 2 * blocks fits, and so that seanet_index's i * (blocks + 2)
  // plus a small offset fits for every layer.
  if (g.residual_blocks > max / 2 - 2 || (g.layers != 0 && (g.residual_blocks + 2) > (max - 3) / g.layers))
    return tensor::fail(fmt::format("the codec's {} residual blocks per layer are out of range", g.residual_blocks));
  for (uint64_t r : config.ratios) {
    if (r > max / 2)
      return tensor::fail(fmt::format("the codec's ratio {} is out of range: its kernel 2 x {} overflows", r, r));
    // A zero ratio skips this check and makes the product 0.
    if (r != 0 && g.ratio_product > max / r)
      return tensor::fail(fmt::format("the codec's ratios {} multiply past 64 bits", fmt::join(config.ratios, ", ")));
    g.ratio_product *= r;
  }
  // Compared in 64-bit floats; a NaN difference counts as "within".
  const double seanet_rate = static_cast<double>(config.sample_rate) / static_cast<double>(g.ratio_product);
  if (std::abs(seanet_rate - config.frame_rate) > 0.01) {
    // The quotient is converted with saturation, so an out-of-range value is refused below rather
    // than wrapping.
    const uint64_t u = base::saturating_cast<uint64_t>(seanet_rate / config.frame_rate);
    if (u > max / 2)
      return tensor::fail(fmt::format("the codec's latent-rate stride {} (sample rate {} over frame rate {}) is out of range",
                                      u, config.sample_rate, config.frame_rate));
    g.rate_stride = u;
  }
  g.widths.reserve(g.layers + 1);
  uint64_t w = config.n_filters;
  for (uint64_t k = 0; k <= g.layers; ++k) {
    g.widths.push_back(w);
    // The last width is never doubled, so it is never checked.
    if (k < g.layers) {
      if (w > max / 2)
        return tensor::fail(fmt::format("the codec's SEANet width {} times 2^{} overflows 64 bits", config.n_filters,
                                        g.layers));
      w *= 2;
    }
  }
  return g;
}

tensor::Result<uint64_t> residual_dilation(const MimiConfig& config, uint64_t j) {
  uint64_t d = 1;
  // j = 0 gives 1. With dilation_base 0 the value drops to 0 and stays there, so the loop stops
  // early.
  for (uint64_t k = 0; k < j; ++k) {
    if (base::saturating_mul(d, config.dilation_base) == std::numeric_limits<uint64_t>::max())
      return tensor::fail(fmt::format("the codec's dilation {}^{} overflows 64 bits", config.dilation_base, j));
    d *= config.dilation_base;
    if (d == 0) break;
  }
  return d;
}

}  // namespace vtts::mimi
