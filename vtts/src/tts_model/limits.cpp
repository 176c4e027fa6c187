/*
 * Enforces the bounds behind check_limits. Each bounded integer becomes a Bound holding its dotted
 * key, its value or absence, and its range, all gathered in one flat list. The list runs
 * lsd_decode_steps, then the flow_lm keys, then the main codec's keys and, when speaker_mimi is
 * present, the speaker codec's. The first value outside its range ends the check with a message
 * naming that key. Only after that are each codec's ratio count and frame rate tested.
 */
#include "tts_model/limits.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vtts::tts_model {
namespace {

// These constants are the maxima; every minimum is 0 except sample_rate and each ratio, which must
// be at least 1.
constexpr uint64_t kMaxWidth = 65536;       // model and codec widths
constexpr uint64_t kMaxFeedForward = 262144;
constexpr uint64_t kMaxHeads = 1024;
constexpr uint64_t kMaxLayers = 1024;
constexpr uint64_t kMaxBins = 1u << 24;     // text vocabulary
constexpr uint64_t kMaxDecodeSteps = 1000;  // trained models use a handful
constexpr uint64_t kMaxSampleRate = 768000;
constexpr uint64_t kMaxChannels = 64;
constexpr uint64_t kMaxRatios = 16;
constexpr uint64_t kMaxRatio = 256;
constexpr uint64_t kMaxKernel = 1024;
constexpr uint64_t kMaxSmall = 64;          // residual layers, dilation base, compress
constexpr uint64_t kMaxContext = 1u << 20;  // codec attention context in frames

// value is optional so that absent optional keys are skipped; a plain uint64_t field converts into
// it.
struct Bound {
  std::string key;
  std::optional<uint64_t> value;  // none: the key is absent
  uint64_t min;
  uint64_t max;
};

void add_flow_lm(std::vector<Bound>& out, const flow_lm::FlowLMConfig& c) {
  const std::string p = "flow_lm.";
  out.insert(out.end(), {
                            {p + "d_model", c.d_model, 0, kMaxWidth},
                            {p + "num_heads", c.num_heads, 0, kMaxHeads},
                            {p + "num_layers", c.num_layers, 0, kMaxLayers},
                            {p + "dim_feedforward", c.dim_feedforward, 0, kMaxFeedForward},
                            {p + "n_bins", c.n_bins, 0, kMaxBins},
                            {p + "lut_dim", c.lut_dim, 0, kMaxWidth},
                            {p + "flow_dim", c.flow_dim, 0, kMaxWidth},
                            {p + "flow_depth", c.flow_depth, 0, kMaxLayers},
                            {p + "ldim", c.ldim, 0, kMaxWidth},
                            {p + "z_dim", c.z_dim, 0, kMaxWidth},
                            {p + "attn_dim", c.attn_dim, 0, kMaxWidth},
                            {p + "num_kv_heads", c.num_kv_heads, 0, kMaxHeads},
                        });
}

// p prefixes each key, "mimi." or "speaker_mimi.mimi.", so one list builder serves both codecs and
// a message names the right section.
void add_mimi(std::vector<Bound>& out, const std::string& p, const mimi::MimiConfig& c) {
  out.insert(out.end(), {
                            {p + "channels", c.channels, 0, kMaxChannels},
                            {p + "sample_rate", c.sample_rate, 1, kMaxSampleRate},
                            {p + "dimension", c.dimension, 0, kMaxWidth},
                            {p + "quantizer_dimension", c.quantizer_dimension, 0, kMaxWidth},
                            {p + "quantizer_output_dimension", c.quantizer_output_dimension, 0, kMaxWidth},
                            {p + "n_filters", c.n_filters, 0, kMaxWidth},
                            {p + "n_residual_layers", c.n_residual_layers, 0, kMaxSmall},
                            {p + "kernel_size", c.kernel_size, 0, kMaxKernel},
                            {p + "last_kernel_size", c.last_kernel_size, 0, kMaxKernel},
                            {p + "residual_kernel_size", c.residual_kernel_size, 0, kMaxKernel},
                            {p + "dilation_base", c.dilation_base, 0, kMaxSmall},
                            {p + "compress", c.compress, 0, kMaxSmall},
                            {p + "transformer_d_model", c.transformer_d_model, 0, kMaxWidth},
                            {p + "transformer_num_heads", c.transformer_num_heads, 0, kMaxHeads},
                            {p + "transformer_num_layers", c.transformer_num_layers, 0, kMaxLayers},
                            {p + "transformer_context", c.transformer_context, 0, kMaxContext},
                            {p + "transformer_dim_feedforward", c.transformer_dim_feedforward, 0, kMaxFeedForward},
                            {p + "decoder_dimension", c.decoder_dimension, 0, kMaxWidth},
                            {p + "inner_dim", c.inner_dim, 0, kMaxWidth},
                        });
  // Only the first kMaxRatios ratios are listed, and a longer list is refused by check_mimi_rates.
  // Ratios [8, 6, 5, 4] give the keys mimi.ratios[0] to mimi.ratios[3].
  for (std::size_t i = 0; i < c.ratios.size() && i < kMaxRatios; ++i)
    out.push_back({fmt::format("{}ratios[{}]", p, i), c.ratios[i], 1, kMaxRatio});
}

// Writing the test as !(frame_rate > 0.0) also refuses NaN, which fails every comparison. With
// sample_rate 24000, a frame_rate of 12.5 passes, while 0, infinity or 48000 fail.
tensor::Result<void> check_mimi_rates(const std::string& p, const mimi::MimiConfig& c) {
  if (c.ratios.size() > kMaxRatios)
    return tensor::fail(
        fmt::format("the config's {}ratios has {} entries; at most {} are supported", p, c.ratios.size(), kMaxRatios));
  // The frame rate divides the sample rate into latent frames: it must be a
  // positive finite number no larger than the sample rate.
  if (!(c.frame_rate > 0.0) || !std::isfinite(c.frame_rate) ||
      c.frame_rate > static_cast<double>(c.sample_rate))
    return tensor::fail(fmt::format(
        "the config's {}frame_rate is {}; it must be a positive number of at most the sample rate ({})", p,
        c.frame_rate, c.sample_rate));
  return {};
}

}  // namespace

tensor::Result<void> check_limits(const TTSConfig& config) {
  // lsd_decode_steps leads the list, so when several keys are out of range it is named before any
  // flow_lm or codec key.
  std::vector<Bound> bounds{{"lsd_decode_steps", config.lsd_decode_steps, 0, kMaxDecodeSteps}};
  add_flow_lm(bounds, config.flow_lm);
  add_mimi(bounds, "mimi.", config.mimi);
  if (config.speaker_mimi) add_mimi(bounds, "speaker_mimi.mimi.", config.speaker_mimi->mimi);
  for (const Bound& b : bounds) {
    // Only the first failing bound is reported, and absent values are skipped before *b.value is
    // read.
    if (!b.value || (*b.value >= b.min && *b.value <= b.max)) continue;
    return tensor::fail(fmt::format("the config's {} is {}; it must be from {} to {}", b.key, *b.value, b.min, b.max));
  }
  // Rates are tested only after every bound has passed, so the sample_rate compared against is
  // already from 1 to 768000.
  TENSOR_CHECK(check_mimi_rates("mimi.", config.mimi));
  if (config.speaker_mimi) TENSOR_CHECK(check_mimi_rates("speaker_mimi.mimi.", config.speaker_mimi->mimi));
  return {};
}

}  // namespace vtts::tts_model
