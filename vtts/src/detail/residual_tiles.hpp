#pragma once
// The residual sum of a channel-first transformer layer, taken by the output
// tiles of its last product as they are written: tile = residual + tile *
// scale[channel] (without scale, residual + tile), the bits of a layer scale's
// broadcast_mul followed by add.
#include <cstddef>

#include "tensor/conv.hpp"

namespace vtts::transformer::detail {

struct ResidualTiles {
  const float* residual;  // (batch, channels, t), contiguous
  const float* scale;     // (channels) or null
  size_t channels;
  size_t t;
};

inline void add_residual_tile(const void* ctx, float* tile, size_t ldc, size_t b, size_t channel, size_t rows,
                              size_t t0, size_t cols) {
  const auto& r = *static_cast<const ResidualTiles*>(ctx);
  for (size_t i = 0; i < rows; ++i) {
    const float* res = r.residual + (b * r.channels + channel + i) * r.t + t0;
    float* out = tile + i * ldc;
    if (r.scale) {
      const float s = r.scale[channel + i];
      for (size_t j = 0; j < cols; ++j) out[j] = res[j] + out[j] * s;
    } else {
      for (size_t j = 0; j < cols; ++j) out[j] = res[j] + out[j];
    }
  }
}

inline tensor::ConvTileHook residual_hook(const ResidualTiles& r) { return {&add_residual_tile, &r}; }

}  // namespace vtts::transformer::detail
