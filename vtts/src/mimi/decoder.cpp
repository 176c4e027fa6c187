/*
 * Loads the codec decoder from weights and runs it frame by frame. load builds, in order, the
 * input convolution, one SEANet layer per ratio, the output convolution, the quantizer projection,
 * the codec transformer, and the upsampler when the geometry has a rate stride. init_state builds
 * per-stream state with the same shape. check_state compares a state's layer and block counts with
 * the decoder's before a step. decode_from_latent_step runs upsampling, the transformer, then the
 * convolutions, splitting long calls into groups of kSeanetFrames frames.
 */
#include "mimi/decoder.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "tensor/ops.hpp"

namespace vtts::mimi {

using tensor::Result;
using tensor::Tensor;
using tensor::WeightPath;

namespace {

// A child path named by its number under the model path, such as "decoder.model.3".
WeightPath entry(const WeightPath& model, uint64_t index) { return model.pp(std::to_string(index)); }

std::unexpected<tensor::Error> foreign_state(std::string_view what, uint64_t has, uint64_t wants) {
  return tensor::fail(
      fmt::format("this codec decoder state was not made by this decoder: it has {} {} where the decoder has {}", has,
                  what, wants));
}

}  // namespace

// d_in is the decoder's width at both ends of the transformer. The transformer's single output has
// width d_in, and the input convolution reads d_in channels. Layer i upsamples with ratio i from
// widths[n - i] down to widths[n - i - 1], taking 2 * r and r, then runs its residual blocks at
// the narrower width. The last layer ends at widths[0], where the output convolution makes
// `channels` of audio. Any failing load returns at once through TENSOR_TRY.
Result<MimiDecoder> MimiDecoder::load(const WeightPath& weights, const MimiConfig& config) {
  TENSOR_TRY(Geometry g, mimi::geometry(config));
  const uint64_t n = g.layers;
  const uint64_t d_in = config.decoder_dimension.value_or(config.dimension);
  const WeightPath model = weights.pp("decoder").pp("model");

  TENSOR_TRY(auto input_conv, conv::StreamingConv1d::load(entry(model, 0), d_in, g.widths[n], config.kernel_size, 1,
                                                          1, false, 1, true));
  std::vector<seanet::DecoderLayer> layers;
  layers.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t r = config.ratios[i];
    const uint64_t width = g.widths[n - i];
    const uint64_t out = g.widths[n - i - 1];  // width / 2
    TENSOR_TRY(auto upsample, conv::StreamingConvTranspose1d::load(entry(model, seanet_index(g, i, 2)), width, out,
                                                                   2 * r, r, 1, true));
    std::vector<seanet::SEANetResnetBlock> blocks;
    for (uint64_t j = 0; j < g.residual_blocks; ++j) {
      TENSOR_TRY(uint64_t dilation, residual_dilation(config, j));
      TENSOR_TRY(auto block, seanet::SEANetResnetBlock::load(entry(model, seanet_index(g, i, 3) + j), out,
                                                             {config.residual_kernel_size, 1}, {dilation, 1},
                                                             config.compress));
      blocks.push_back(std::move(block));
    }
    layers.push_back(seanet::DecoderLayer{std::move(upsample), std::move(blocks)});
  }
  TENSOR_TRY(auto output_conv, conv::StreamingConv1d::load(entry(model, seanet_index(g, n, 2)), g.widths[0],
                                                           config.channels, config.last_kernel_size, 1, 1, false, 1,
                                                           true));
  TENSOR_TRY(auto quantizer, dummy_quantizer::DummyQuantizer::load(weights.pp("quantizer"), config.quantizer_dimension,
                                                                   config.quantizer_output_dimension));
  const std::array<uint64_t, 1> outputs{d_in};
  TENSOR_TRY(auto decoder_transformer,
             transformer::ProjectedTransformer::load(
                 weights.pp("decoder_transformer"), config.dimension, outputs, config.transformer_d_model,
                 config.transformer_num_heads, config.transformer_num_layers, config.transformer_layer_scale,
                 config.transformer_max_period, config.transformer_context, config.transformer_dim_feedforward));
  // Only an explicit Tanh selects tanh; both Erf and an absent value give erf.
  decoder_transformer.set_gelu(config.gelu == transformer::Gelu::Tanh ? transformer::Gelu::Tanh
                                                                      : transformer::Gelu::Erf);
  std::optional<resample::ConvTrUpsample1d> upsample;
  // The upsampler exists only when the geometry has a rate stride. init_state and check_state
  // require its state to match.
  if (g.rate_stride) {
    TENSOR_TRY(upsample, resample::ConvTrUpsample1d::load(weights.pp("upsample"), *g.rate_stride, config.dimension));
  }
  return MimiDecoder(SEANetDecoder{std::move(input_conv), std::move(layers), std::move(output_conv)},
                     std::move(decoder_transformer), std::move(upsample), std::move(quantizer), config.dimension,
                     config.sample_rate, config.frame_rate, std::move(g));
}

Result<MimiDecoderState> MimiDecoder::init_state(uint64_t batch, uint64_t seq_budget) const {
  std::optional<conv::StreamingConvTr1dState> upsample;
  if (upsample_) {
    TENSOR_TRY(upsample, upsample_->init_state(batch));
  }
  TENSOR_TRY(auto input_conv, decoder_.input_conv.init_state(batch));
  std::vector<seanet::DecoderLayerState> layers;
  layers.reserve(decoder_.layers.size());
  for (const auto& layer : decoder_.layers) {
    TENSOR_TRY(auto s, seanet::init_state(layer, batch));
    layers.push_back(std::move(s));
  }
  TENSOR_TRY(auto output_conv, decoder_.output_conv.init_state(batch));
  // Only the transformer state receives seq_budget.
  TENSOR_TRY(auto transformer, decoder_transformer_.transformer().init_state(batch, seq_budget));
  return MimiDecoderState{SEANetDecoderState{std::move(input_conv), std::move(layers), std::move(output_conv)},
                          std::move(transformer), std::move(upsample)};
}

// Compares counts only: whether an upsampling state is present, the number of SEANet layers, the
// blocks in each layer, and the transformer layers. A state from another decoder with the same
// layout passes.
Result<void> MimiDecoder::check_state(const MimiDecoderState& state) const {
  if (state.upsample.has_value() != upsample_.has_value())
    return foreign_state("upsampling tails", state.upsample ? 1 : 0, upsample_ ? 1 : 0);
  if (state.decoder.layers.size() != decoder_.layers.size())
    return foreign_state("SEANet layers", state.decoder.layers.size(), decoder_.layers.size());
  for (size_t i = 0; i < decoder_.layers.size(); ++i) {
    if (state.decoder.layers[i].residual_blocks.size() != decoder_.layers[i].residual_blocks.size())
      return foreign_state(fmt::format("residual blocks in SEANet layer {}", i),
                           state.decoder.layers[i].residual_blocks.size(), decoder_.layers[i].residual_blocks.size());
  }
  const size_t transformer_layers = decoder_transformer_.transformer().layers().size();
  if (state.transformer.layers.size() != transformer_layers)
    return foreign_state("transformer layers", state.transformer.layers.size(), transformer_layers);
  return {};
}

Result<Tensor> MimiDecoder::decode_from_latent_step(const Tensor& x, MimiDecoderState& state) const {
  TENSOR_TRY(auto dims, x.dims3("codec decoder input"));
  // The input must be three-dimensional, have exactly `dimension_` channels, and hold at least one
  // frame. A zero-frame call is refused rather than producing empty audio.
  if (dims[1] != dimension_ || dims[2] == 0)
    return tensor::fail(fmt::format(
        "the codec decoder takes latent frames (batch, {}, frames) with at least one frame; got {}", dimension_,
        x.shape().to_string()));
  // The state is checked before any stage runs, so a refused state is left untouched.
  TENSOR_CHECK(check_state(state));

  Tensor y = x;
  if (upsample_) {
    TENSOR_TRY(y, upsample_->forward(y, *state.upsample));
  }
  TENSOR_TRY(auto outputs, decoder_transformer_.forward(y, state.transformer));
  y = std::move(outputs.front());
  // len is the transformer's output length along time. With per_frame = len / frames, frame f
  // occupies [f * per_frame, (f + 1) * per_frame).
  const uint64_t frames = dims[2], len = y.dim(2);
  // Up to four frames, or a length that does not split evenly by frame, go through the
  // convolutions in one call.
  if (frames <= kSeanetFrames || len % frames != 0) return seanet_step(y, state);
  // Several frames go through the convolutions a few at a time: their
  // temporaries stay the size of a few frames' (a call of 8 frames made
  // buffers of 2-4 MB each, fresh pages every call where the C library hands
  // them back: 245 page faults a frame, near twice the frame's time), and a
  // stage's output is still in cache when the next one reads it. Streaming
  // convolutions give the same bits however the stream is cut.
  const uint64_t per_frame = len / frames;
  std::vector<Tensor> pieces;
  pieces.reserve((frames + kSeanetFrames - 1) / kSeanetFrames);
  // For example, 10 frames with per_frame 2 make three pieces of 4, 4 and 2 frames. They cover
  // positions [0,8), [8,16) and [16,20). Each piece advances the same convolution state in turn,
  // so the order matters.
  for (uint64_t f = 0; f < frames; f += kSeanetFrames) {
    const uint64_t n = std::min<uint64_t>(kSeanetFrames, frames - f);
    TENSOR_TRY(Tensor piece, y.narrow(2, f * per_frame, n * per_frame));
    TENSOR_TRY(Tensor audio, seanet_step(piece, state));
    pieces.push_back(std::move(audio));
  }
  // Joins the pieces along the time axis in the order they were decoded.
  return tensor::cat(pieces, 2);
}

Result<Tensor> MimiDecoder::seanet_step(const Tensor& x, MimiDecoderState& state) const {
  // Every stage after the input convolution starts with an ELU: each
  // convolution applies it as it writes the next one's input.
  TENSOR_TRY(Tensor y, decoder_.input_conv.forward_elu_out(x, state.decoder.input_conv));
  for (size_t i = 0; i < decoder_.layers.size(); ++i) {
    TENSOR_TRY(y, seanet::forward_activated(decoder_.layers[i], y, state.decoder.layers[i]));
  }
  // The output convolution is the one stage that writes without the ELU, so the audio is the plain
  // convolution result.
  return decoder_.output_conv.forward(y, state.decoder.output_conv);
}

}  // namespace vtts::mimi
