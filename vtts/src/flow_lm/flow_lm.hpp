#pragma once
// The flow-matching language model: a streaming transformer backbone turns
// the step input of each frame (with the voice conditioning and the prompt
// positions kept in its state) into a condition vector, from which latent
// sampling draws the next latent frame through the velocity network and reads
// an end-of-speech logit.
//
// Loaded once and shared read-only; every stream owns its FlowLMState. Only
// the backbone's projections take the weight type chosen at load; everything
// else is 32-bit float.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "conditioners/conditioners.hpp"
#include "conditioners/lut_conditioner.hpp"
#include "flow_lm/config.hpp"
#include "flow_lm/rng.hpp"
#include "mlp.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"
#include "tokenizer.hpp"
#include "transformer.hpp"
#include "tts_model/config.hpp"
#include "weight_type.hpp"

namespace vtts::flow_lm {

// The streaming state of one sequence. Copies share key/value storage (widen
// a copy with with_seq_budget before advancing it) and the conditions tensor,
// which is never written.
struct FlowLMState {
  transformer::StreamingTransformerState transformer;
  // Used instead of the model's conditions when present; absent in a fresh state.
  std::optional<tensor::Tensor> conditions;
};

// The step input of one frame.
struct StepInput {
  // The first frame of a chunk: bos_emb repeated for the batch.
  struct Bos {
    uint64_t batch_size = 1;
  };
  // Every later frame: the previous latent (batch, frames, ldim), as sampled.
  struct Previous {
    tensor::Tensor latent;
  };
  std::variant<Bos, Previous> value;

  static StepInput bos(uint64_t batch_size) { return StepInput{Bos{batch_size}}; }
  static StepInput previous(tensor::Tensor latent) { return StepInput{Previous{std::move(latent)}}; }
};

// A latent frame (batch, 1, ldim) in the normalised latent space and the raw
// end-of-speech logits (batch, 1), no sigmoid applied.
struct LatentSample {
  tensor::Tensor latent;
  tensor::Tensor eos_logits;
};

// A guided latent frame and whether it ends speech.
struct GuidedSample {
  tensor::Tensor latent;
  bool is_end_of_speech = false;
};

class FlowLM {
 public:
  // Reads under `weights` (the model passes its path . "flow_lm"), in order:
  // conditioner, the summed voice conditions under condition_provider.conditioners
  // (with `condition_values`), flow_net (two time embedders for "lsd", none
  // otherwise), z_proj when z_dim is given, the transformer (its projections
  // as `weight_type`; GELU from the config or, absent, from model_id),
  // emb_std, emb_mean, bos_emb, input_linear, out_norm and out_eos. The
  // tokenizer (may be null) passes to the text conditioner. The first failure
  // is returned. A max_period that is not positive is refused: its rotary
  // frequencies would make every frame NaN.
  [[nodiscard]] static tensor::Result<FlowLM> load(const tensor::WeightPath& weights,
                                                   std::unique_ptr<Tokenizer> tokenizer,
                                                   const tts_model::TTSConfig& config,
                                                   const conditioners::ConditionValues& condition_values,
                                                   weight_type::WeightType weight_type);

  // Every layer's empty state for `batch` streams and `capacity` positions; no conditions.
  [[nodiscard]] tensor::Result<FlowLMState> init_state(uint64_t batch, uint64_t capacity) const;

  // Bos: bos_emb as (batch, 1, ldim), a new tensor; Previous: the latent itself (shared, unchecked).
  [[nodiscard]] tensor::Result<tensor::Tensor> step_embedding(const StepInput& input) const;

  // input (batch, frames, d_model), the step input after input_linear, plus the
  // state's conditions (else the model's; never both), placed after `prefix`
  // (batch, positions, d_model) and run through the transformer, which
  // advances `state` by every position; then out_norm, the last `count`
  // positions, and z_proj when present: (batch, count, cond_dim). Fails
  // without touching the state when the prefix, input and conditions do not
  // fit together; fails after advancing it when count exceeds the positions.
  [[nodiscard]] tensor::Result<tensor::Tensor> backbone(const tensor::Tensor& input, const tensor::Tensor& prefix,
                                                        uint64_t count, FlowLMState& state) const;

  // One frame: step embedding, input_linear, backbone (one position), then
  // sample_from on the newest position. Draws batch * ldim noise values.
  [[nodiscard]] tensor::Result<LatentSample> sample_next_latent_parts(const StepInput& input,
                                                                      const tensor::Tensor& prefix,
                                                                      FlowLMState& state, uint64_t steps,
                                                                      Rng& rng) const;

  // One guided frame: the same projected step input through both states,
  // g = (c_cond - c_uncond) * cfg_coef + c_uncond, then one sample_from(g).
  // Ends speech when the first EOS logit is strictly above the threshold (NaN
  // never ends it). Refuses a non-finite coefficient before touching anything.
  [[nodiscard]] tensor::Result<GuidedSample> sample_next_latent_cfg(const StepInput& input,
                                                                    const tensor::Tensor& prefix,
                                                                    FlowLMState& cond_state,
                                                                    FlowLMState& uncond_state, uint64_t steps,
                                                                    Rng& rng, float cfg_coef,
                                                                    float eos_threshold) const;

  // condition (batch, cond_dim): the EOS logits, then batch * ldim noise
  // values drawn in row order, decoded by the flow type ("lsd" in `steps`
  // Euler steps, "drifting" flow_net(c, n), "pointwise" n + flow_net(c, n)).
  // Every flow type draws the same count; a failing out_eos draws nothing.
  [[nodiscard]] tensor::Result<LatentSample> sample_from(const tensor::Tensor& condition, uint64_t batch,
                                                         uint64_t steps, Rng& rng) const;

  // ---- read by the model's prompting and latent decoding ----
  const conditioners::LUTConditioner& conditioner() const noexcept { return conditioner_; }
  const mlp::SimpleMLPAdaLN& flow_net() const noexcept { return flow_net_; }
  const transformer::StreamingTransformer& transformer() const noexcept { return transformer_; }
  const tensor::Tensor& emb_std() const noexcept { return emb_std_; }    // (ldim)
  const tensor::Tensor& emb_mean() const noexcept { return emb_mean_; }  // (ldim)
  const tensor::Tensor& bos_emb() const noexcept { return bos_emb_; }    // (ldim)
  // x (..., ldim): (..., d_model), no bias.
  [[nodiscard]] tensor::Result<tensor::Tensor> input_linear(const tensor::Tensor& x) const;
  const std::optional<tensor::Tensor>& conditions() const noexcept { return conditions_; }
  const std::optional<tensor::Tensor>& z_proj() const noexcept { return z_proj_; }  // (z_dim, d_model)
  uint64_t d_model() const noexcept { return d_model_; }
  uint64_t cond_dim() const noexcept { return cond_dim_; }
  uint64_t ldim() const noexcept { return ldim_; }
  FlowType flow_type() const noexcept { return flow_type_; }
  weight_type::WeightType weight_type() const noexcept { return transformer_.weight_type(); }

 private:
  FlowLM(conditioners::LUTConditioner conditioner, mlp::SimpleMLPAdaLN flow_net,
         transformer::StreamingTransformer transformer)
      : conditioner_(std::move(conditioner)), flow_net_(std::move(flow_net)), transformer_(std::move(transformer)) {}

  conditioners::LUTConditioner conditioner_;
  mlp::SimpleMLPAdaLN flow_net_;
  transformer::StreamingTransformer transformer_;
  tensor::Tensor emb_std_;
  tensor::Tensor emb_mean_;
  tensor::Tensor bos_emb_;
  tensor::Tensor input_linear_;  // (d_model, ldim)
  tensor::Tensor out_norm_weight_;
  tensor::Tensor out_norm_bias_;
  tensor::Tensor out_eos_weight_;  // (1, cond_dim)
  tensor::Tensor out_eos_bias_;    // (1)
  std::optional<tensor::Tensor> conditions_;
  std::optional<tensor::Tensor> z_proj_;
  // The flow head's time condition of each of the configured Euler steps,
  // (1, flow_dim): the times are the same every frame.
  std::vector<tensor::Tensor> lsd_time_conditions_;
  uint64_t d_model_ = 0;
  uint64_t cond_dim_ = 0;
  uint64_t ldim_ = 0;
  FlowType flow_type_ = FlowType::Lsd;
};

// Fixed-step Euler integration of the flow from time 0 to 1: N steps of
// x += flow_net(c, [i / N, (i + 1) / N], x) * (1 / N), times as 32-bit
// quotients; x0 unchanged for N = 0. x0 (batch, ldim), c (batch, cond_dim).
// time_conditions, when it holds N tensors, is flow_net.time_condition of
// each step's times, computed ahead; otherwise each step computes its own.
[[nodiscard]] tensor::Result<tensor::Tensor> lsd_decode(const mlp::SimpleMLPAdaLN& flow_net,
                                                        const tensor::Tensor& condition, const tensor::Tensor& x0,
                                                        uint64_t steps,
                                                        std::span<const tensor::Tensor> time_conditions = {});
// The time conditions lsd_decode uses for N steps, one (1, flow_dim) tensor a step.
[[nodiscard]] tensor::Result<std::vector<tensor::Tensor>> lsd_time_conditions(const mlp::SimpleMLPAdaLN& flow_net,
                                                                               uint64_t steps);

// The end-of-speech rule: the logits, read flat, are not empty and the first
// is strictly greater than the threshold (a NaN logit never ends speech).
bool is_end_of_speech(const tensor::Tensor& eos_logits, float threshold);

}  // namespace vtts::flow_lm
