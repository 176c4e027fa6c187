#pragma once
// The codec encoder: a whole recording to latent frames at the codec's frame
// rate, for voice cloning. Not a stream: every call encodes from fresh states
// (as if silence preceded the recording) and keeps nothing. Always 32-bit float.
#include <cstdint>
#include <optional>
#include <vector>

#include "conv.hpp"
#include "mimi/config.hpp"
#include "mimi/geometry.hpp"
#include "projected_transformer.hpp"
#include "resample.hpp"
#include "seanet.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"

namespace vtts::mimi {

struct SEANetEncoder {
  conv::StreamingConv1d input_conv;
  std::vector<seanet::EncoderLayer> layers;  // strides in reverse order of `ratios`
  conv::StreamingConv1d output_conv;
};

class MimiEncoder {
 public:
  // Reads under `weights` (the speaker codec's prefix): encoder.model.*,
  // encoder_transformer.*, and downsample.* when the rates differ. An absent
  // `gelu` counts as erf.
  [[nodiscard]] static tensor::Result<MimiEncoder> load(const tensor::WeightPath& weights, const MimiConfig& config);

  // pcm (batch, channels, samples), samples >= 1: the recording padded with
  // zeros to a whole number of frames of frame_size() samples, encoded to
  // (batch, latent_dim(), frames). An empty recording is refused.
  [[nodiscard]] tensor::Result<tensor::Tensor> encode_to_latent(const tensor::Tensor& pcm) const;

  // sample_rate / frame_rate rounded: 1920 for 24 kHz at 12.5 frames per second.
  uint64_t frame_size() const noexcept { return frame_size_; }
  // inner_dim (else dimension) with a downsample stage; dimension without.
  uint64_t latent_dim() const noexcept { return latent_dim_; }
  const Geometry& geometry() const noexcept { return geometry_; }
  const SEANetEncoder& encoder() const noexcept { return encoder_; }
  const std::optional<resample::ConvDownsample1d>& downsample() const noexcept { return downsample_; }

 private:
  MimiEncoder(SEANetEncoder encoder, transformer::ProjectedTransformer encoder_transformer,
              std::optional<resample::ConvDownsample1d> downsample, uint64_t frame_size, uint64_t latent_dim,
              Geometry geometry)
      : encoder_(std::move(encoder)),
        encoder_transformer_(std::move(encoder_transformer)),
        downsample_(std::move(downsample)),
        frame_size_(frame_size),
        latent_dim_(latent_dim),
        geometry_(std::move(geometry)) {}

  SEANetEncoder encoder_;
  transformer::ProjectedTransformer encoder_transformer_;
  std::optional<resample::ConvDownsample1d> downsample_;
  uint64_t frame_size_ = 0;
  uint64_t latent_dim_ = 0;
  Geometry geometry_;
};

}  // namespace vtts::mimi
