/*
 * Builds and runs the codec's encoder. load reads, from the weight path: the SEANet encoder (input
 * conv, then per layer its residual blocks and a strided downsampling conv, then the output conv);
 * a projected transformer; and, when the geometry has a rate stride, a rate downsampler.
 * encode_to_latent zero-pads the PCM to whole frames and runs each stage once with states made
 * inside the call, so separate calls share no streaming state. The result is the latent frames.
 */
#include "mimi/encoder.hpp"

#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/numeric.hpp"
#include "tensor/ops.hpp"

namespace vtts::mimi {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightPath;

namespace {

// Entries of the encoder's sequential model are named by their index under model.
WeightPath entry(const WeightPath& model, uint64_t index) { return model.pp(std::to_string(index)); }

// The encoder transformer's state budget; its codec attention keeps its own
// window and does not use it.
constexpr uint64_t transformer_budget = 8192;

}  // namespace

Result<MimiEncoder> MimiEncoder::load(const WeightPath& weights, const MimiConfig& config) {
  // The geometry gives the layer count, the per-layer widths, the residual block count and the
  // optional rate stride.
  TENSOR_TRY(Geometry g, mimi::geometry(config));
  const uint64_t n = g.layers;
  const WeightPath model = weights.pp("encoder").pp("model");

  TENSOR_TRY(auto input_conv, conv::StreamingConv1d::load(entry(model, 0), config.channels, g.widths[0],
                                                          config.kernel_size, 1, 1, false, 1, true));
  std::vector<seanet::EncoderLayer> layers;
  layers.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    // The ratios are taken in reverse: encoder layer 0 uses the last ratio. The decoder test shows
    // decoder layer i upsampling by ratios[i].
    const uint64_t r = config.ratios[n - 1 - i];
    const uint64_t width = g.widths[i];
    std::vector<seanet::SEANetResnetBlock> blocks;
    for (uint64_t j = 0; j < g.residual_blocks; ++j) {
      TENSOR_TRY(uint64_t dilation, residual_dilation(config, j));
      TENSOR_TRY(auto block, seanet::SEANetResnetBlock::load(entry(model, seanet_index(g, i, 1) + j), width,
                                                             {config.residual_kernel_size, 1}, {dilation, 1},
                                                             config.compress));
      blocks.push_back(std::move(block));
    }
    // The downsampling conv has kernel 2r and stride r, and goes from widths[i] to widths[i + 1];
    // for r = 4 the kernel is 8.
    TENSOR_TRY(auto downsample,
               conv::StreamingConv1d::load(entry(model, seanet_index(g, i, g.residual_blocks + 2)), width,
                                           g.widths[i + 1], 2 * r, r, 1, false, 1, true));
    layers.push_back(seanet::EncoderLayer{std::move(blocks), std::move(downsample)});
  }
  TENSOR_TRY(auto output_conv, conv::StreamingConv1d::load(entry(model, seanet_index(g, n, 2)), g.widths[n],
                                                           config.dimension, config.last_kernel_size, 1, 1, false, 1,
                                                           true));
  const std::array<uint64_t, 1> outputs{config.dimension};
  TENSOR_TRY(auto encoder_transformer,
             transformer::ProjectedTransformer::load(
                 weights.pp("encoder_transformer"), config.dimension, outputs, config.transformer_d_model,
                 config.transformer_num_heads, config.transformer_num_layers, config.transformer_layer_scale,
                 config.transformer_max_period, config.transformer_context, config.transformer_dim_feedforward));
  // Any GELU setting other than Tanh, an absent one included, loads as Erf.
  encoder_transformer.set_gelu(config.gelu == transformer::Gelu::Tanh ? transformer::Gelu::Tanh
                                                                      : transformer::Gelu::Erf);
  std::optional<resample::ConvDownsample1d> downsample;
  uint64_t latent_dim = config.dimension;
  // With a rate stride, the latent width is inner_dim if the config sets it, else the model
  // dimension.
  if (g.rate_stride) {
    latent_dim = config.inner_dim.value_or(config.dimension);
    TENSOR_TRY(downsample, resample::ConvDownsample1d::load(weights.pp("downsample"), *g.rate_stride,
                                                            config.dimension, latent_dim,
                                                            config.downsample_channel_wise));
  }
  // Halves away from zero; a non-finite or negative quotient saturates.
  const uint64_t frame_size = base::saturating_cast<uint64_t>(
      std::round(static_cast<double>(config.sample_rate) / config.frame_rate));
  return MimiEncoder(SEANetEncoder{std::move(input_conv), std::move(layers), std::move(output_conv)},
                     std::move(encoder_transformer), std::move(downsample), frame_size, latent_dim, std::move(g));
}

Result<Tensor> MimiEncoder::encode_to_latent(const Tensor& pcm) const {
  TENSOR_TRY(auto dims, pcm.dims3("codec encoder input"));
  const uint64_t batch = dims[0];
  const uint64_t samples = dims[2];
  // Both guards come before the division by the frame size below.
  if (samples == 0) return tensor::fail("cannot encode an empty recording: it has no samples");
  if (frame_size_ == 0) return tensor::fail("cannot encode with this codec: its frame size is 0 samples");

  // Whole frames, rounded up; computed in 64-bit floats.
  const double f = static_cast<double>(frame_size_);
  // ceil((samples - f) / f + 1) equals ceil(samples / f). For 2000 samples and f = 1920: 80 / 1920
  // + 1 ≈ 1.04, giving 2 frames, so padded is 3840 and 1840 zeros are appended. At exactly 1920
  // samples no padding is added.
  const uint64_t frames =
      base::saturating_cast<uint64_t>(std::ceil((static_cast<double>(samples) - f) / f + 1.0));
  const uint64_t padded = base::saturating_mul(frames, frame_size_);
  Tensor x = pcm;
  if (padded > samples) {
    TENSOR_TRY(Tensor zeros, Tensor::zeros(Shape{batch, dims[1], padded - samples}));
    const std::array<Tensor, 2> parts{pcm, zeros};
    TENSOR_TRY(x, tensor::cat(parts, 2));
  }

  // Each stage's state is made from the batch just before that stage runs, so every call starts
  // from scratch.
  TENSOR_TRY(auto input_state, encoder_.input_conv.init_state(batch));
  TENSOR_TRY(x, encoder_.input_conv.forward(x, input_state));
  for (const auto& layer : encoder_.layers) {
    TENSOR_TRY(auto state, seanet::init_state(layer, batch));
    TENSOR_TRY(x, seanet::forward(layer, x, state));
  }
  TENSOR_TRY(auto output_state, encoder_.output_conv.init_state(batch));
  TENSOR_TRY(x, encoder_.output_conv.forward_elu(x, output_state));

  // The transformer state uses the fixed budget defined above.
  TENSOR_TRY(auto transformer_state, encoder_transformer_.transformer().init_state(batch, transformer_budget));
  TENSOR_TRY(auto outputs, encoder_transformer_.forward(x, transformer_state));
  x = std::move(outputs.front());
  // The rate downsampler runs without state, on the whole sequence at once.
  if (downsample_) return downsample_->forward_no_state(x);
  return x;
}

}  // namespace vtts::mimi
