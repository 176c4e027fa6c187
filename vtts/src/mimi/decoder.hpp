#pragma once
// The codec decoder: latent frames to PCM, one call per frame or per few
// frames. Everything a stream must remember lives in a MimiDecoderState owned
// by the caller, so one loaded decoder serves any number of streams. Always
// 32-bit float, whatever the weight type of the speech model.
//
// A frame passes: the latent-rate upsampling (when the rates differ), the
// codec transformer, then the SEANet stack of transposed convolutions up to
// the audio rate. The quantizer projection is held here but applied by the
// speech model before it calls decode_from_latent_step.
#include <cstdint>
#include <optional>
#include <vector>

#include "conv.hpp"
#include "dummy_quantizer.hpp"
#include "mimi/config.hpp"
#include "mimi/geometry.hpp"
#include "projected_transformer.hpp"
#include "resample.hpp"
#include "seanet.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"

namespace vtts::mimi {

struct SEANetDecoder {
  conv::StreamingConv1d input_conv;
  std::vector<seanet::DecoderLayer> layers;  // one per ratio, in list order
  conv::StreamingConv1d output_conv;
};

struct SEANetDecoderState {
  conv::StreamingConv1dState input_conv;
  std::vector<seanet::DecoderLayerState> layers;
  conv::StreamingConv1dState output_conv;
};

// Copies share tensors with their source; a step never writes into a state
// tensor (it stores new ones), so a copy and its source advance independently.
struct MimiDecoderState {
  SEANetDecoderState decoder;
  transformer::StreamingTransformerState transformer;
  std::optional<conv::StreamingConvTr1dState> upsample;  // exactly when the decoder upsamples
};

class MimiDecoder {
 public:
  // Reads under `weights` (the speech model passes "mimi"): decoder.model.*,
  // quantizer.output_proj.*, decoder_transformer.*, and upsample.* when the
  // rates differ. An absent `gelu` counts as erf. The first failing layer's
  // error is returned.
  [[nodiscard]] static tensor::Result<MimiDecoder> load(const tensor::WeightPath& weights, const MimiConfig& config);

  // Zero contexts and tails for `batch` streams; the codec attention keeps its
  // own window and does not use `seq_budget`.
  [[nodiscard]] tensor::Result<MimiDecoderState> init_state(uint64_t batch, uint64_t seq_budget) const;

  // x (batch, dimension, T), T >= 1 frames already projected by the quantizer:
  // (batch, channels, T * samples_per_frame()), the audio that follows the
  // state's previous output. A state made by another decoder is refused before
  // anything runs; a failure inside a stage leaves the state partly advanced.
  [[nodiscard]] tensor::Result<tensor::Tensor> decode_from_latent_step(const tensor::Tensor& x,
                                                                      MimiDecoderState& state) const;

  const dummy_quantizer::DummyQuantizer& quantizer() const noexcept { return quantizer_; }
  uint64_t dimension() const noexcept { return dimension_; }
  uint64_t sample_rate() const noexcept { return sample_rate_; }
  double frame_rate() const noexcept { return frame_rate_; }
  uint64_t samples_per_frame() const noexcept { return geometry_.samples_per_frame(); }
  const Geometry& geometry() const noexcept { return geometry_; }
  const SEANetDecoder& decoder() const noexcept { return decoder_; }
  const transformer::ProjectedTransformer& decoder_transformer() const noexcept { return decoder_transformer_; }
  const std::optional<resample::ConvTrUpsample1d>& upsample() const noexcept { return upsample_; }

 private:
  MimiDecoder(SEANetDecoder decoder, transformer::ProjectedTransformer decoder_transformer,
              std::optional<resample::ConvTrUpsample1d> upsample, dummy_quantizer::DummyQuantizer quantizer,
              uint64_t dimension, uint64_t sample_rate, double frame_rate, Geometry geometry)
      : decoder_(std::move(decoder)),
        decoder_transformer_(std::move(decoder_transformer)),
        upsample_(std::move(upsample)),
        quantizer_(std::move(quantizer)),
        dimension_(dimension),
        sample_rate_(sample_rate),
        frame_rate_(frame_rate),
        geometry_(std::move(geometry)) {}

  [[nodiscard]] tensor::Result<void> check_state(const MimiDecoderState& state) const;
  // The convolutions from the transformer's output x to audio.
  [[nodiscard]] tensor::Result<tensor::Tensor> seanet_step(const tensor::Tensor& x, MimiDecoderState& state) const;

  // Frames a call of several takes through the convolutions at a time.
  static constexpr uint64_t kSeanetFrames = 4;

  SEANetDecoder decoder_;
  transformer::ProjectedTransformer decoder_transformer_;
  std::optional<resample::ConvTrUpsample1d> upsample_;
  dummy_quantizer::DummyQuantizer quantizer_;
  uint64_t dimension_ = 0;
  uint64_t sample_rate_ = 0;
  double frame_rate_ = 0.0;
  Geometry geometry_;
};

}  // namespace vtts::mimi
