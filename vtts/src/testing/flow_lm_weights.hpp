#pragma once
// Seeded weights of a small flow language model in the checkpoint's layout
// (under "flow_lm."), and a configuration that matches them, for the model
// tests: the real loaders read them back through the weight store.
#include <cmath>
#include <cstdint>
#include <string>

#include "testing/random_weights.hpp"
#include "testing/transformer_reference.hpp"
#include "tts_model/config.hpp"

namespace vtts::testing {

// d_model 32 and feed-forward 64 keep every backbone projection a whole number
// of 32-element blocks, so the 32-element quantised types apply.
inline tts_model::TTSConfig small_flow_lm_config() {
  tts_model::TTSConfig c;
  flow_lm::FlowLMConfig& f = c.flow_lm;
  f.d_model = 32;
  f.num_heads = 4;
  f.num_layers = 2;
  f.dim_feedforward = 64;
  f.max_period = 10000.0f;
  f.n_bins = 10;
  f.lut_dim = 16;
  f.flow_dim = 24;
  f.flow_depth = 2;
  f.ldim = 8;
  c.lsd_decode_steps = 4;
  c.eos_threshold = -4.0f;
  return c;
}

// The backbone as the layer tests' reference describes it.
inline StackConfig flow_lm_stack(const flow_lm::FlowLMConfig& f) {
  StackConfig s;
  s.d_model = f.d_model;
  s.num_heads = f.num_heads;
  s.num_kv_heads = f.num_kv_heads.value_or(f.num_heads);
  s.attn_dim = f.attn_dim.value_or(f.d_model);
  s.dim_feedforward = f.dim_feedforward;
  s.num_layers = f.num_layers;
  s.max_period = f.max_period;
  return s;
}

inline void add_linear_weights(WeightBuilder& wb, const std::string& p, uint64_t in, uint64_t out, bool bias = true) {
  wb.add(p + ".weight", tensor::Shape{out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
  if (bias) wb.add(p + ".bias", tensor::Shape{out}, 0.2f);
}

// The velocity network under `p` with `time_embedders` time embedders.
inline void add_flow_net_weights(WeightBuilder& wb, const std::string& p, uint64_t in, uint64_t hidden,
                                 uint64_t cond, uint64_t blocks, uint64_t time_embedders) {
  for (uint64_t k = 0; k < time_embedders; ++k) {
    const std::string t = p + ".time_embed." + std::to_string(k);
    add_linear_weights(wb, t + ".mlp.0", 256, hidden);
    add_linear_weights(wb, t + ".mlp.2", hidden, hidden);
    wb.add(t + ".mlp.3.alpha", tensor::Shape{hidden}, 1.0f);
    wb.add(t + ".freqs", tensor::Shape{128}, 3.0f);
  }
  add_linear_weights(wb, p + ".cond_embed", cond, hidden);
  add_linear_weights(wb, p + ".input_proj", in, hidden);
  for (uint64_t l = 0; l < blocks; ++l) {
    const std::string r = p + ".res_blocks." + std::to_string(l);
    wb.set(r + ".in_ln.weight", random_tensor(wb.rng(), tensor::Shape{hidden}, 0.2f).add_scalar(1.0f).value());
    wb.add(r + ".in_ln.bias", tensor::Shape{hidden}, 0.2f);
    add_linear_weights(wb, r + ".mlp.0", hidden, hidden);
    add_linear_weights(wb, r + ".mlp.2", hidden, hidden);
    add_linear_weights(wb, r + ".adaLN_modulation.1", hidden, 3 * hidden);
  }
  add_linear_weights(wb, p + ".final_layer.linear", hidden, in);
  add_linear_weights(wb, p + ".final_layer.adaLN_modulation.1", hidden, 2 * hidden);
}

// Every tensor the flow LM of `c` reads, under "flow_lm.": the text conditioner
// with an output projection and learnt padding, the backbone, two time
// embedders (whatever the flow type, so one checkpoint serves every type),
// z_proj when z_dim is set, and the heads. Voice conditioners are not added.
inline void add_flow_lm_weights(WeightBuilder& wb, const tts_model::TTSConfig& config) {
  const flow_lm::FlowLMConfig& f = config.flow_lm;
  const uint64_t d = f.d_model, cond = f.z_dim.value_or(d);
  wb.add("flow_lm.conditioner.embed.weight", tensor::Shape{f.n_bins + 1, f.lut_dim});
  wb.add("flow_lm.conditioner.output_proj.weight", tensor::Shape{d, f.lut_dim}, 0.3f);
  wb.add("flow_lm.conditioner.learnt_padding", tensor::Shape{1, 1, d});
  add_stack_weights(wb, "flow_lm.transformer", flow_lm_stack(f));
  add_flow_net_weights(wb, "flow_lm.flow_net", f.ldim, f.flow_dim, cond, f.flow_depth, 2);
  if (f.z_dim) wb.add("flow_lm.z_proj.weight", tensor::Shape{*f.z_dim, d}, 1.0f / std::sqrt(static_cast<float>(d)));
  wb.set("flow_lm.emb_std", random_tensor(wb.rng(), tensor::Shape{f.ldim}, 0.2f).add_scalar(1.0f).value());
  wb.add("flow_lm.emb_mean", tensor::Shape{f.ldim}, 0.3f);
  wb.add("flow_lm.bos_emb", tensor::Shape{f.ldim}, 1.0f);
  add_linear_weights(wb, "flow_lm.input_linear", f.ldim, d, false);
  wb.set("flow_lm.out_norm.weight", random_tensor(wb.rng(), tensor::Shape{d}, 0.2f).add_scalar(1.0f).value());
  wb.add("flow_lm.out_norm.bias", tensor::Shape{d}, 0.1f);
  add_linear_weights(wb, "flow_lm.out_eos", cond, 1);
}

}  // namespace vtts::testing
