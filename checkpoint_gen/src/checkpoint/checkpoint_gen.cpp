/*
 * Builds synthetic checkpoints from a CheckpointSpec: seeded random weights for the flow model and
 * the codec, a config.json giving their sizes, and the files that hold them. Weights gathers named
 * tensors, each filled from a NameRng keyed on the spec's seed and the tensor's name, and the
 * builders (transformer_layers, codec_decoder, codec_encoder, flow_lm) add tensors under fixed
 * naming patterns. make_weights runs the builders, renames to the older spellings when asked, and
 * adds extras. write_checkpoint then writes config.json, model.safetensors, each GGUF file, the
 * tokenizer and the voices, in that order, calling progress before each file.
 */
#include "checkpoint/checkpoint_gen.hpp"

#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tensor/quant/quant_matrix.hpp"
#include "tensor/weight_writer.hpp"

namespace vtts::checkpoint_gen {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

namespace {

// splitmix64 seeded from the checkpoint's seed and the tensor's name (FNV-1a), so a
// tensor's values do not depend on which other tensors are written.
class NameRng {
 public:
  // The name's hash is XORed into the seed, so one seed and name always give the same sequence,
  // whatever was added before.
  NameRng(uint64_t seed, std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
    state_ = seed ^ h;
  }
  // Each call advances the state by a fixed increment and then mixes it, so the n-th value depends
  // only on the starting state and n.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float symmetric() { return static_cast<float>(next() >> 40) * (2.0f / 16777216.0f) - 1.0f; }

 private:
  // Set once by the constructor and advanced only by next().
  uint64_t state_ = 0;
};

// Collects tensors by name until take(); adding a name a second time replaces the earlier tensor.
class Weights {
 public:
  explicit Weights(uint64_t seed) : seed_(seed) {}

  // center + spread * uniform[-1, 1).
  Result<void> add(const std::string& name, const Shape& shape, float spread, float center = 0.0f) {
    // A fresh generator for each tensor: adding "a.weight" before or after "b.weight" leaves both
    // with the same values.
    NameRng rng(seed_, name);
    // One float per element, e.g. Shape{3, 4} gives 12.
    std::vector<float> v(shape.elem_count());
    for (float& x : v) x = center + spread * rng.symmetric();
    TENSOR_TRY(Tensor t, Tensor::from_vec(std::move(v), shape));
    tensors_.insert_or_assign(name, std::move(t));
    return {};
  }
  // Stores given values as they are, for fixed tables such as the sinusoid frequencies.
  Result<void> set(const std::string& name, std::vector<float> values, const Shape& shape) {
    TENSOR_TRY(Tensor t, Tensor::from_vec(std::move(values), shape));
    tensors_.insert_or_assign(name, std::move(t));
    return {};
  }
  // A linear map (out, in) with unit-variance outputs for unit-variance inputs.
  Result<void> linear(const std::string& prefix, uint64_t out, uint64_t in, bool bias) {
    // Spread fan_scale(in): for in = 64 that is sqrt(3/64) ≈ 0.2165, variance 1/64 per weight, so
    // 64 unit-variance inputs sum to unit variance.
    TENSOR_CHECK(add(prefix + ".weight", Shape{out, in}, fan_scale(in)));
    if (bias) TENSOR_CHECK(add(prefix + ".bias", Shape{out}, 0.05f));
    return {};
  }
  Result<void> norm(const std::string& prefix, uint64_t width) {
    // Norm weights lie in [0.9, 1.1) and biases in [-0.05, 0.05).
    TENSOR_CHECK(add(prefix + ".weight", Shape{width}, 0.1f, 1.0f));
    return add(prefix + ".bias", Shape{width}, 0.05f);
  }
  Result<void> conv(const std::string& prefix, uint64_t out, uint64_t in_per_group, uint64_t kernel, bool bias) {
    // A conv's fan-in counts every input channel of its group times every kernel tap.
    TENSOR_CHECK(add(prefix + ".weight", Shape{out, in_per_group, kernel}, fan_scale(in_per_group * kernel)));
    if (bias) TENSOR_CHECK(add(prefix + ".bias", Shape{out}, 0.05f));
    return {};
  }
  Result<void> convtr(const std::string& prefix, uint64_t in, uint64_t out_per_group, uint64_t kernel,
                      uint64_t stride, bool bias, uint64_t out) {
    // Fan-in of a transposed conv is about in * kernel / stride, at least 1, with a stride of 0
    // read as 1; e.g. in 256, kernel 16, stride 8 gives 512 and a spread of sqrt(3/512) ≈ 0.0765.
    const uint64_t taps = std::max<uint64_t>(1, in * kernel / std::max<uint64_t>(stride, 1));
    TENSOR_CHECK(add(prefix + ".weight", Shape{in, out_per_group, kernel}, fan_scale(taps)));
    if (bias) TENSOR_CHECK(add(prefix + ".bias", Shape{out}, 0.05f));
    return {};
  }

  // Moves the map out; call it once, after every tensor has been added.
  std::map<std::string, Tensor> take() { return std::move(tensors_); }

 private:
  // Uniform on [-a, a) has variance a^2 / 3.
  static float fan_scale(uint64_t fan_in) { return std::sqrt(3.0f / static_cast<float>(std::max<uint64_t>(fan_in, 1))); }

  uint64_t seed_;
  std::map<std::string, Tensor> tensors_;
};

// idx("m", 3) gives "m.3".
std::string idx(const std::string& prefix, uint64_t i) { return fmt::format("{}.{}", prefix, i); }

// Standard pre-norm layers: attention projections (no bias), norms,
// feed-forward (no bias), and the layer scales of the codec stacks.
Result<void> transformer_layers(Weights& w, const std::string& prefix, uint64_t d, uint64_t layers, uint64_t ff,
                                bool layer_scale) {
  // Each layer's tensors sit under "<prefix>.layers.<i>"; the attention input projection has three
  // times d rows.
  for (uint64_t i = 0; i < layers; ++i) {
    const std::string p = fmt::format("{}.layers.{}", prefix, i);
    TENSOR_CHECK(w.linear(p + ".self_attn.in_proj", 3 * d, d, false));
    TENSOR_CHECK(w.linear(p + ".self_attn.out_proj", d, d, false));
    TENSOR_CHECK(w.norm(p + ".norm1", d));
    TENSOR_CHECK(w.norm(p + ".norm2", d));
    TENSOR_CHECK(w.linear(p + ".linear1", ff, d, false));
    TENSOR_CHECK(w.linear(p + ".linear2", d, ff, false));
    // Layer scales lie in [0.05, 0.15).
    if (layer_scale) {
      TENSOR_CHECK(w.add(p + ".layer_scale_1.scale", Shape{d}, 0.05f, 0.1f));
      TENSOR_CHECK(w.add(p + ".layer_scale_2.scale", Shape{d}, 0.05f, 0.1f));
    }
  }
  return {};
}

// n is set to the number of ratios, m to the residual layers per stage, and rate_stride only when
// the conv stack's rate differs from frame_rate. width(k) is n_filters << k, e.g. 64 << 3 = 512.
struct CodecGeometry {
  uint64_t n = 0;
  uint64_t m = 0;
  std::optional<uint64_t> rate_stride;
  uint64_t width(uint64_t k, const CodecSize& c) const { return c.n_filters << k; }
};

CodecGeometry codec_geometry(const CodecSize& c) {
  CodecGeometry g;
  g.n = c.ratios.size();
  g.m = c.n_residual_layers;
  // rho is the frame rate the conv stack alone yields; with ratios {6, 5, 4} the product is 120,
  // so a sample_rate of 24000 gives rho = 200.
  uint64_t product = 1;
  for (uint64_t r : c.ratios) product *= r;
  const double rho = static_cast<double>(c.sample_rate) / static_cast<double>(product);
  // A stride is kept only when rho is off by more than 0.01; rho 200 against a frame_rate of 12.5
  // gives 200 / 12.5 = 16, with the quotient truncated.
  if (std::abs(rho - c.frame_rate) > 0.01) g.rate_stride = static_cast<uint64_t>(rho / c.frame_rate);
  return g;
}

Result<void> projected_transformer(Weights& w, const std::string& prefix, const CodecSize& c, uint64_t in,
                                   uint64_t out) {
  // Projections are added only where the outer width differs from the transformer's d_model.
  const uint64_t d = c.transformer_d_model;
  TENSOR_CHECK(transformer_layers(w, prefix + ".transformer", d, c.transformer_num_layers,
                                  c.transformer_dim_feedforward, true));
  if (in != d) TENSOR_CHECK(w.linear(prefix + ".input_proj", d, in, false));
  if (out != d) TENSOR_CHECK(w.linear(prefix + ".output_proj.0", out, d, false));
  return {};
}

Result<void> resblock(Weights& w, const std::string& prefix, const CodecSize& c, uint64_t width) {
  // Integer division: width 128 with compress 2 gives a hidden width of 64.
  const uint64_t hidden = width / c.compress;
  TENSOR_CHECK(w.conv(prefix + ".block.1.conv", hidden, width, c.residual_kernel_size, true));
  return w.conv(prefix + ".block.3.conv", width, hidden, 1, true);
}

Result<void> codec_decoder(Weights& w, const std::string& prefix, const CodecSize& c, uint64_t ldim,
                           bool quantizer_bias) {
  // Slot 0 holds the input conv and each stage takes m + 2 slots, the convtr first and then the
  // resblocks; the last conv sits at 2 + n(m + 2). With n = 3 and m = 1: convtr at 2, 5 and 8,
  // resblocks at 3, 6 and 9, final conv at 11, and no tensors at 1, 4, 7 or 10.
  const CodecGeometry g = codec_geometry(c);
  const uint64_t d_in = c.decoder_dimension.value_or(c.dimension);
  const std::string model = prefix + ".decoder.model";
  TENSOR_CHECK(w.conv(idx(model, 0) + ".conv", g.width(g.n, c), d_in, c.kernel_size, true));
  for (uint64_t i = 0; i < g.n; ++i) {
    // Widths fall from width(n) stage by stage, each convtr halving them, with ratios used in
    // their given order.
    const uint64_t width = g.width(g.n - i, c);
    const uint64_t r = c.ratios[i];
    TENSOR_CHECK(w.convtr(idx(model, 2 + i * (g.m + 2)) + ".convtr", width, width / 2, 2 * r, r, true, width / 2));
    for (uint64_t j = 0; j < g.m; ++j) TENSOR_CHECK(resblock(w, idx(model, 3 + i * (g.m + 2) + j), c, width / 2));
  }
  // Its input is n_filters, the width left after the last stage: width(1) / 2.
  TENSOR_CHECK(w.conv(idx(model, 2 + g.n * (g.m + 2)) + ".conv", c.channels, c.n_filters, c.last_kernel_size, true));
  // A kernel-1 projection from ldim latent channels to the codec dimension.
  TENSOR_CHECK(w.add(prefix + ".quantizer.output_proj.weight", Shape{c.dimension, ldim, 1},
                     std::sqrt(3.0f / static_cast<float>(ldim))));
  if (quantizer_bias) TENSOR_CHECK(w.add(prefix + ".quantizer.output_proj.bias", Shape{c.dimension}, 0.05f));
  // The decoder transformer maps dimension to d_in, adding projections only where the two differ.
  TENSOR_CHECK(projected_transformer(w, prefix + ".decoder_transformer", c, c.dimension, d_in));
  // The upsampling weight exists only when the codec resamples; its kernel is twice the stride.
  if (g.rate_stride) {
    const uint64_t u = *g.rate_stride;
    TENSOR_CHECK(w.add(prefix + ".upsample.convtr.convtr.weight", Shape{c.dimension, 1, 2 * u}, 0.7f));
  }
  return {};
}

// inner_dim (or dimension) counts only when the codec resamples; otherwise the latent width is
// dimension.
uint64_t encoder_latent_dim(const CodecSize& c) {
  return codec_geometry(c).rate_stride ? c.inner_dim.value_or(c.dimension) : c.dimension;
}

Result<void> codec_encoder(Weights& w, const std::string& prefix, const CodecSize& c) {
  const CodecGeometry g = codec_geometry(c);
  const std::string model = prefix + ".encoder.model";
  // Mirrors the decoder: stage i has width(i) and ratios run in reverse, with resblocks at 1 + i(m
  // + 2) + j and the width-doubling conv of kernel 2r at (i + 1)(m + 2). With n = 3 and m = 1:
  // resblocks at 1, 4 and 7, convs at 3, 6 and 9, and the final conv at 11.
  TENSOR_CHECK(w.conv(idx(model, 0) + ".conv", c.n_filters, c.channels, c.kernel_size, true));
  for (uint64_t i = 0; i < g.n; ++i) {
    const uint64_t width = g.width(i, c);
    const uint64_t r = c.ratios[g.n - 1 - i];
    for (uint64_t j = 0; j < g.m; ++j) TENSOR_CHECK(resblock(w, idx(model, 1 + i * (g.m + 2) + j), c, width));
    TENSOR_CHECK(w.conv(idx(model, (i + 1) * (g.m + 2)) + ".conv", 2 * width, width, 2 * r, true));
  }
  TENSOR_CHECK(w.conv(idx(model, 2 + g.n * (g.m + 2)) + ".conv", c.dimension, g.width(g.n, c), c.last_kernel_size,
                      true));
  TENSOR_CHECK(projected_transformer(w, prefix + ".encoder_transformer", c, c.dimension, c.dimension));
  if (g.rate_stride) {
    const uint64_t u = *g.rate_stride;
    // Channel-wise downsampling uses one group per channel, so each group sees dimension /
    // dimension = 1 input channel.
    const uint64_t groups = c.downsample_channel_wise ? c.dimension : 1;
    TENSOR_CHECK(w.conv(prefix + ".downsample.conv.conv", encoder_latent_dim(c), c.dimension / groups, 2 * u, false));
  }
  return {};
}

// None adds nothing; WithDropped adds a second tensor beside ".sink".
Result<void> sink(Weights& w, const std::string& path, SinkKind kind, uint64_t d) {
  if (kind == SinkKind::None) return {};
  TENSOR_CHECK(w.add(path + ".sink", Shape{1, 1, d}, 1.0f));
  if (kind == SinkKind::WithDropped) TENSOR_CHECK(w.add(path + ".sink_dropped", Shape{1, 1, d}, 1.0f));
  return {};
}

Result<void> flow_lm(Weights& w, const CheckpointSpec& spec) {
  const FlowSize& f = spec.flow;
  const uint64_t d = f.d_model;
  const uint64_t c = f.flow_dim;
  // The table has n_bins + 1 rows.
  TENSOR_CHECK(w.add("flow_lm.conditioner.embed.weight", Shape{f.n_bins + 1, f.lut_dim}, 1.0f));
  if (f.lut_dim != d) TENSOR_CHECK(w.linear("flow_lm.conditioner.output_proj", d, f.lut_dim, false));
  if (f.learnt_padding) TENSOR_CHECK(w.add("flow_lm.conditioner.learnt_padding", Shape{1, 1, d}, 1.0f));

  // Only the "lsd" flow type gets time embedders, two of them; any other type gets none.
  const uint64_t time_embedders = f.flow_type == "lsd" ? 2 : 0;
  for (uint64_t k = 0; k < time_embedders; ++k) {
    const std::string p = fmt::format("flow_lm.flow_net.time_embed.{}", k);
    TENSOR_CHECK(w.linear(p + ".mlp.0", c, 256, true));
    TENSOR_CHECK(w.linear(p + ".mlp.2", c, c, true));
    TENSOR_CHECK(w.add(p + ".mlp.3.alpha", Shape{c}, 0.1f, 1.0f));
    // The usual sinusoid frequencies, 10000^(-i / 128).
    std::vector<float> freqs(128);
    for (size_t i = 0; i < freqs.size(); ++i)
      freqs[i] = static_cast<float>(std::exp(-std::log(10000.0) * static_cast<double>(i) / 128.0));
    TENSOR_CHECK(w.set(p + ".freqs", std::move(freqs), Shape{128}));
  }
  TENSOR_CHECK(w.linear("flow_lm.flow_net.cond_embed", c, d, true));
  TENSOR_CHECK(w.linear("flow_lm.flow_net.input_proj", c, f.ldim, true));
  // Each residual block's modulation has 3c outputs; the final layer's has 2c.
  for (uint64_t l = 0; l < f.flow_depth; ++l) {
    const std::string p = fmt::format("flow_lm.flow_net.res_blocks.{}", l);
    TENSOR_CHECK(w.norm(p + ".in_ln", c));
    TENSOR_CHECK(w.linear(p + ".mlp.0", c, c, true));
    TENSOR_CHECK(w.linear(p + ".mlp.2", c, c, true));
    TENSOR_CHECK(w.linear(p + ".adaLN_modulation.1", 3 * c, c, true));
  }
  TENSOR_CHECK(w.linear("flow_lm.flow_net.final_layer.linear", f.ldim, c, true));
  TENSOR_CHECK(w.linear("flow_lm.flow_net.final_layer.adaLN_modulation.1", 2 * c, c, true));

  // The backbone has no layer scales.
  TENSOR_CHECK(transformer_layers(w, "flow_lm.transformer", d, f.num_layers, f.dim_feedforward, false));
  TENSOR_CHECK(w.add("flow_lm.emb_std", Shape{f.ldim}, 0.5f, 1.0f));
  TENSOR_CHECK(w.add("flow_lm.emb_mean", Shape{f.ldim}, 0.1f));
  TENSOR_CHECK(w.add("flow_lm.bos_emb", Shape{f.ldim}, 1.0f));
  TENSOR_CHECK(w.linear("flow_lm.input_linear", d, f.ldim, false));
  TENSOR_CHECK(w.norm("flow_lm.out_norm", d));
  TENSOR_CHECK(w.linear("flow_lm.out_eos", 1, d, true));

  // Its width is taken from the speaker codec when there is one, the same width voice_latent_dim
  // gives the stored voices.
  if (f.speaker_proj) {
    const CodecSize& enc = spec.speaker_codec ? spec.speaker_codec->second : spec.codec;
    const uint64_t width = encoder_latent_dim(enc);
    TENSOR_CHECK(w.add("flow_lm.speaker_proj_weight", Shape{d, width}, std::sqrt(3.0f / static_cast<float>(width))));
  }
  TENSOR_CHECK(sink(w, "flow_lm.condition_provider.conditioners.speaker_wavs", f.speaker_sink, d));
  TENSOR_CHECK(sink(w, "flow_lm.conditioner", f.transcript_sink, d));
  return {};
}

// Fields come from CodecSize, except the fixed layer scale and max period; decoder_dimension,
// inner_dim and gelu are written only when set.
nlohmann::ordered_json codec_json(const CodecSize& c) {
  nlohmann::ordered_json j;
  j["channels"] = c.channels;
  j["sample_rate"] = c.sample_rate;
  j["frame_rate"] = c.frame_rate;
  j["dimension"] = c.dimension;
  j["quantizer_dimension"] = 0;  // set by the caller
  j["quantizer_output_dimension"] = c.dimension;
  j["n_filters"] = c.n_filters;
  j["n_residual_layers"] = c.n_residual_layers;
  j["ratios"] = c.ratios;
  j["kernel_size"] = c.kernel_size;
  j["last_kernel_size"] = c.last_kernel_size;
  j["residual_kernel_size"] = c.residual_kernel_size;
  j["dilation_base"] = c.dilation_base;
  j["compress"] = c.compress;
  j["transformer_d_model"] = c.transformer_d_model;
  j["transformer_num_heads"] = c.transformer_num_heads;
  j["transformer_num_layers"] = c.transformer_num_layers;
  j["transformer_layer_scale"] = 0.01;
  j["transformer_context"] = c.transformer_context;
  j["transformer_max_period"] = 10000.0;
  j["transformer_dim_feedforward"] = c.transformer_dim_feedforward;
  j["downsample_channel_wise"] = c.downsample_channel_wise;
  if (c.decoder_dimension) j["decoder_dimension"] = *c.decoder_dimension;
  if (c.inner_dim) j["inner_dim"] = *c.inner_dim;
  if (c.gelu) j["gelu"] = *c.gelu;
  return j;
}

nlohmann::ordered_json sink_json(SinkKind kind) {
  nlohmann::ordered_json j;
  j["dropped_token"] = kind == SinkKind::WithDropped;
  return j;
}

// Opened with truncation, so an existing file is replaced; a failed open reports errno against
// "create <path>".
Result<void> write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(tensor::Error::io(tensor::IoError::from_errno(errno, "create " + path.string())));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();  // a full disk shows at the flush, not at the write
  if (!out) return std::unexpected(tensor::Error::io(tensor::IoError::from_errno(errno, "write " + path.string())));
  return {};
}

}  // namespace

// Default sizes from CheckpointSpec, with two GGUF files (Q8_0 and Q4_K) and two voices.
CheckpointSpec tiny() {
  CheckpointSpec s;
  s.gguf = {{"model.q8.gguf", tensor::quant::BlockType::Q8_0}, {"model.q4k.gguf", tensor::quant::BlockType::Q4_K}};
  s.voices = {{"alice", 4, false}, {"bob", 3, true}};
  return s;
}

// Larger sizes and a single voice of 125 frames.
CheckpointSpec realistic() {
  CheckpointSpec s;
  s.gguf = {{"model.q8.gguf", tensor::quant::BlockType::Q8_0}, {"model.q4k.gguf", tensor::quant::BlockType::Q4_K}};
  s.flow.d_model = 1024;
  s.flow.num_heads = 16;
  s.flow.num_layers = 6;
  s.flow.dim_feedforward = 4096;
  s.flow.n_bins = 4000;
  s.flow.lut_dim = 1024;
  s.flow.flow_dim = 512;
  s.flow.flow_depth = 6;
  s.flow.ldim = 32;
  s.codec.dimension = 512;
  s.codec.n_filters = 64;
  s.codec.n_residual_layers = 1;
  s.codec.ratios = {6, 5, 4};
  s.codec.transformer_d_model = 512;
  s.codec.transformer_num_heads = 8;
  s.codec.transformer_num_layers = 2;
  s.codec.transformer_context = 250;
  s.codec.transformer_dim_feedforward = 2048;
  s.eos_threshold = -4.0f;
  s.voices = {{"alice", 125, false}};
  return s;
}

// Built on realistic() but small, with no GGUF files, no encoder weights and no quantizer bias.
CheckpointSpec exportable(uint64_t window) {
  CheckpointSpec s = realistic();
  s.gguf.clear();
  s.flow.d_model = 32;
  s.flow.num_heads = 2;
  s.flow.num_layers = 2;
  s.flow.dim_feedforward = 64;
  s.flow.lut_dim = 16;
  s.flow.flow_dim = 16;
  s.flow.flow_depth = 1;
  s.flow.ldim = 32;
  s.flow.gelu = "erf";
  s.codec.gelu = "erf";
  // The codec window sees the current position and `window` before it.
  s.codec.transformer_context = window + 1;
  s.quantizer_bias = false;
  s.codec_encoder = false;
  s.voices = {{"alice", 4, false}};
  return s;
}

// Both backbone prefixes match, since legacy_names turns "flow_lm.transformer." into
// "flow_lm.backbone." before the GGUF writer sees the names; only the four projection weights
// count.
bool is_quantised_projection(const std::string& name) {
  if (!name.starts_with("flow_lm.transformer.layers.") && !name.starts_with("flow_lm.backbone.layers.")) return false;
  return name.ends_with(".self_attn.in_proj.weight") || name.ends_with(".self_attn.out_proj.weight") ||
         name.ends_with(".linear1.weight") || name.ends_with(".linear2.weight");
}

// The first matching prefix is replaced; e.g. "flow_lm.transformer.layers.0.linear1.weight"
// becomes "flow_lm.backbone.layers.0.linear1.weight", and a name matching none is returned
// unchanged.
std::string legacy_name(std::string_view current) {
  // The older spellings, undone by the loader's renames.
  constexpr std::pair<std::string_view, std::string_view> renames[] = {
      {"flow_lm.speaker_proj_weight", "flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight"},
      {"flow_lm.conditioner.", "flow_lm.condition_provider.conditioners.transcript_in_segment."},
      {"flow_lm.transformer.", "flow_lm.backbone."},
      {"flow_lm.flow_net.", "flow_lm.flow."},
      {"mimi.", "mimi.model."},
  };
  for (const auto& [now, before] : renames)
    if (current.starts_with(now)) return std::string(before) + std::string(current.substr(now.size()));
  return std::string(current);
}

// The latent width of stored voices, from the speaker codec when the spec has one.
uint64_t voice_latent_dim(const CheckpointSpec& spec) {
  return encoder_latent_dim(spec.speaker_codec ? spec.speaker_codec->second : spec.codec);
}

// Builder tensors come first; the extras come from a second Weights with the same seed and are
// added under their final names, so they skip renaming.
Result<std::map<std::string, Tensor>> make_weights(const CheckpointSpec& spec) {
  Weights w(spec.seed);
  TENSOR_CHECK(flow_lm(w, spec));
  TENSOR_CHECK(codec_decoder(w, "mimi", spec.codec, spec.flow.ldim, spec.quantizer_bias));
  if (spec.codec_encoder) {
    if (spec.speaker_codec) {
      TENSOR_CHECK(codec_encoder(w, spec.speaker_codec->first, spec.speaker_codec->second));
    } else {
      TENSOR_CHECK(codec_encoder(w, "mimi", spec.codec));
    }
  }
  auto current = w.take();
  std::map<std::string, Tensor> stored;
  // If two current names rename to the same stored name, the later one in map order wins.
  for (auto& [name, t] : current) stored.insert_or_assign(spec.legacy_names ? legacy_name(name) : name, std::move(t));

  Weights more(spec.seed);
  // These exist only in the older spelling and are added already renamed.
  if (spec.legacy_names) {
    // Training-only tensors of older files, and the speaker conditioner's padding.
    TENSOR_CHECK(more.add("flow_lm.flow.w_s_t.weight", Shape{4, 4}, 1.0f));
    TENSOR_CHECK(more.add("mimi.model.quantizer.vq.layers.0._codebook.embedding", Shape{8, 4}, 1.0f));
    TENSOR_CHECK(more.add("mimi.model.quantizer.logvar_proj.weight", Shape{4, 4}, 1.0f));
    TENSOR_CHECK(more.add("flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding",
                          Shape{1, 1, spec.flow.d_model}, 1.0f));
  }
  // Each extra name gets a 2 x 3 tensor.
  for (const std::string& name : spec.extra_tensors) TENSOR_CHECK(more.add(name, Shape{2, 3}, 1.0f));
  // Only stored baked voices get tensors; the shape is {1, latent width, frames} unless v.shape
  // gives one, and an invalid v.shape ends the build with its error.
  for (const BakedVoiceSpec& v : spec.baked_voices) {
    if (!v.is_stored) continue;
    Shape shape{1, voice_latent_dim(spec), v.frames};
    if (!v.shape.empty()) {
      const std::vector<size_t> dims(v.shape.begin(), v.shape.end());
      TENSOR_TRY(shape, Shape::from(dims));
    }
    TENSOR_CHECK(more.add(v.prefix, shape, 1.0f));
  }
  // Extras replace any builder tensor of the same name.
  for (auto& [name, t] : more.take()) stored.insert_or_assign(name, std::move(t));
  return stored;
}

// ordered_json keeps insertion order, so a given spec always gives the same text; it is indented
// by 2 and ends with a newline.
std::string config_json(const CheckpointSpec& spec) {
  const FlowSize& f = spec.flow;
  nlohmann::ordered_json flow;
  flow["d_model"] = f.d_model;
  flow["num_heads"] = f.num_heads;
  flow["num_layers"] = f.num_layers;
  flow["dim_feedforward"] = f.dim_feedforward;
  flow["max_period"] = f.max_period;
  flow["n_bins"] = f.n_bins;
  flow["lut_dim"] = f.lut_dim;
  flow["flow_dim"] = f.flow_dim;
  flow["flow_depth"] = f.flow_depth;
  flow["ldim"] = f.ldim;
  if (f.gelu) flow["gelu"] = *f.gelu;
  flow["flow_type"] = f.flow_type;

  nlohmann::ordered_json root;
  root["flow_lm"] = flow;
  auto mimi = codec_json(spec.codec);
  mimi["quantizer_dimension"] = f.ldim;
  root["mimi"] = mimi;
  root["lsd_decode_steps"] = spec.lsd_decode_steps;
  root["eos_threshold"] = spec.eos_threshold;
  // model_id is written as an object with "sig" and "epoch".
  if (spec.model_id) root["model_id"] = {{"sig", spec.model_id->first}, {"epoch", spec.model_id->second}};
  root["cfg_null_audio_empty"] = spec.cfg_null_audio_empty;
  root["cfg_null_text_empty"] = spec.cfg_null_text_empty;
  // prefix_sinks is written only when at least one sink is set.
  nlohmann::ordered_json sinks = nlohmann::ordered_json::object();
  if (f.speaker_sink != SinkKind::None) sinks["speaker_wavs"] = sink_json(f.speaker_sink);
  if (f.transcript_sink != SinkKind::None) sinks["transcript_in_segment"] = sink_json(f.transcript_sink);
  if (!sinks.empty()) root["prefix_sinks"] = sinks;
  if (spec.speaker_codec) {
    auto enc = codec_json(spec.speaker_codec->second);
    enc["quantizer_dimension"] = f.ldim;
    root["speaker_mimi"] = {{"prefix", spec.speaker_codec->first}, {"mimi", enc}};
  }
  root["languages"] = {"en"};
  // The voices list is written only when the spec has baked voices.
  if (!spec.baked_voices.empty()) {
    nlohmann::ordered_json voices = nlohmann::ordered_json::array();
    for (const BakedVoiceSpec& v : spec.baked_voices) {
      nlohmann::ordered_json entry;
      entry["name"] = v.name;
      entry["prefix"] = v.prefix;
      entry["conditions"] = nlohmann::ordered_json::object();
      for (const auto& [k, value] : v.conditions) entry["conditions"][k] = value;
      voices.push_back(std::move(entry));
    }
    root["voices"] = std::move(voices);
  }
  return root.dump(2) + "\n";
}

// The same write, with no progress reports.
Result<CheckpointFiles> write_checkpoint(const std::filesystem::path& dir, const CheckpointSpec& spec) {
  return write_checkpoint(dir, spec, {});
}

Result<CheckpointFiles> write_checkpoint(const std::filesystem::path& dir, const CheckpointSpec& spec,
                                         const std::function<void(std::string_view)>& progress) {
  // With no progress callback, say does nothing.
  auto say = [&](std::string_view line) {
    if (progress) progress(line);
  };
  std::error_code ec;
  // Creates dir and its voices subfolder together; files already there are overwritten, and a
  // failure names dir.
  std::filesystem::create_directories(dir / "voices", ec);
  if (ec) return std::unexpected(tensor::Error::io(tensor::IoError::from_error_code(ec, "create " + dir.string())));
  CheckpointFiles files;
  files.dir = dir;
  files.config = dir / "config.json";
  // Each step is announced before its file is written, so a callback runs while that file does not
  // yet exist.
  say("writing config.json");
  TENSOR_CHECK(write_text(files.config, config_json(spec)));

  say("making the weights");
  // The weights are built once and shared by the safetensors file and each GGUF file.
  TENSOR_TRY(auto weights, make_weights(spec));
  {
    tensor::SafetensorsWriter st;
    st.set_metadata("format", "pt");
    // The safetensors file holds every weight unquantised.
    for (const auto& [name, t] : weights) TENSOR_CHECK(st.add(name, t));
    files.safetensors = dir / "model.safetensors";
    say("writing model.safetensors");
    TENSOR_CHECK(st.write(files.safetensors));
  }
  for (const auto& [file_name, type] : spec.gguf) {
    tensor::GgufWriter gg;
    gg.add_metadata("general.architecture", tensor::GgufWriter::string("velmur"));
    // The element count of one quantisation block of this type.
    const size_t block = tensor::quant::type_info(type).block_elems;
    for (const auto& [name, t] : weights) {
      // Quantised only when the tensor is a projection, 2-D and has a row length that splits into
      // whole blocks; with 64 columns and a 256-element block, 64 % 256 = 64, so the tensor is
      // stored as it is.
      if (is_quantised_projection(name) && t.rank() == 2 && t.dim(1) % block == 0) {
        TENSOR_TRY(auto q, tensor::quant::QuantMatrix::quantize(type, t));
        // The quantised bytes are copied into a vector the writer takes.
        std::vector<std::byte> bytes(q.bytes().begin(), q.bytes().end());
        TENSOR_CHECK(gg.add_raw(name, tensor::quant::to_dtype(type), t.shape(), std::move(bytes)));
      } else {
        TENSOR_CHECK(gg.add(name, t));
      }
    }
    const auto path = dir / file_name;
    say(fmt::format("writing {}", file_name));
    TENSOR_CHECK(gg.write(path));
    // A file is recorded only after its write succeeds.
    files.gguf.emplace(file_name, path);
  }

  // A tokenizer source file takes precedence over tokenizer_json; with neither, no tokenizer is
  // written and files.tokenizer stays empty.
  if (!spec.tokenizer_source.empty()) {
    const auto path = dir / "tokenizer.json";
    say("writing tokenizer.json");
    std::filesystem::copy_file(spec.tokenizer_source, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
      return std::unexpected(tensor::Error::io(
          tensor::IoError::from_error_code(ec, "copy " + spec.tokenizer_source.string() + " to " + path.string())));
    files.tokenizer = path;
  } else if (!spec.tokenizer_json.empty()) {
    files.tokenizer = dir / "tokenizer.json";
    say("writing tokenizer.json");
    TENSOR_CHECK(write_text(*files.tokenizer, spec.tokenizer_json));
  }

  const CodecSize& enc = spec.speaker_codec ? spec.speaker_codec->second : spec.codec;
  for (const VoiceSpec& v : spec.voices) {
    // A fresh Weights per voice; the tensor name "voice.<name>" keys the generator, so the values
    // depend on the seed and the voice name.
    Weights vw(spec.seed);
    tensor::SafetensorsWriter st;
    const std::string name = v.as_latents ? "speaker_wavs" : "emb";
    // Latent voices are {1, latent width, frames}; embedding voices are {1, frames, d_model}.
    const Shape shape = v.as_latents ? Shape{1, encoder_latent_dim(enc), v.frames} : Shape{1, v.frames, spec.flow.d_model};
    TENSOR_CHECK(vw.add("voice." + v.name, shape, 1.0f));
    // The only tensor added is stored under "speaker_wavs" or "emb".
    TENSOR_CHECK(st.add(name, vw.take().begin()->second));
    const auto path = dir / "voices" / (v.name + ".safetensors");
    say(fmt::format("writing voices/{}.safetensors", v.name));
    TENSOR_CHECK(st.write(path));
    files.voices.push_back(path);
  }
  return files;
}

// Writes the checkpoint only when model.q4k.gguf is missing from dir, and returns the spec either
// way, with tokenizer_source set.
tensor::Result<CheckpointSpec> realistic_in(const std::filesystem::path& dir, std::string tokenizer_source) {
  CheckpointSpec spec = realistic();
  spec.tokenizer_source = std::move(tokenizer_source);
  if (!std::filesystem::exists(dir / "model.q4k.gguf")) {
    fmt::print(stderr, "writing the realistic checkpoint to {} ...\n", dir.string());
    if (auto files = write_checkpoint(dir, spec); !files) return std::unexpected(files.error());
  }
  return spec;
}

}  // namespace vtts::checkpoint_gen
