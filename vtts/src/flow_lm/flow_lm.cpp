/*
 * Builds the flow LM from its weights and config, and runs the backbone part of each frame. load
 * reads the submodules and tensors in a fixed order and returns on the first failure. It refuses a
 * non-positive max_period and precomputes the Lsd time conditions when the step count is small
 * enough. Each frame's input flows through step_embedding, then input_linear, then backbone, which
 * gives the condition vector, projected by z_proj when present. The model stays read-only, and
 * each stream's FlowLMState holds the transformer cache and, optionally, conditions that override
 * the model's.
 */
#include "flow_lm/flow_lm.hpp"

#include <array>

#include <fmt/format.h>

#include "float_text.hpp"
#include "tensor/ops.hpp"

namespace vtts::flow_lm {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightPath;

namespace {
constexpr float kOutNormEps = 1e-5f;
// flow_net gets two time embedders only for Lsd; Drifting and Pointwise load it with none.
constexpr uint64_t kLsdTimeEmbedders = 2;  // start time and end time of each Euler step
// Time conditions are computed ahead up to this many Euler steps (2 KB each
// at width 512); past it every step computes its own: trained models use a handful.
constexpr uint64_t kPrecomputedStepsMax = 64;
}  // namespace

Result<FlowLM> FlowLM::load(const WeightPath& weights, std::unique_ptr<Tokenizer> tokenizer,
                            const tts_model::TTSConfig& config, const conditioners::ConditionValues& condition_values,
                            weight_type::WeightType weight_type) {
  const FlowLMConfig& c = config.flow_lm;
  TENSOR_TRY(auto conditioner, conditioners::LUTConditioner::load(weights.pp("conditioner"), c.n_bins,
                                                                  std::move(tokenizer), c.lut_dim, c.d_model));
  TENSOR_TRY(std::optional<Tensor> conditions,
             conditioners::load_summed_conditions(weights.pp("condition_provider").pp("conditioners"), config,
                                                  condition_values));
  // The backbone output goes through z_proj when z_dim is set, so flow_net and out_eos take that
  // width. For example, z_dim 32 with d_model 1024 gives 32; without z_dim it is d_model.
  const uint64_t cond_dim = c.z_dim.value_or(c.d_model);
  const uint64_t time_embedders = c.flow_type == FlowType::Lsd ? kLsdTimeEmbedders : 0;
  TENSOR_TRY(auto flow_net, mlp::SimpleMLPAdaLN::load(weights.pp("flow_net"), c.ldim, c.flow_dim, c.ldim, cond_dim,
                                                      c.flow_depth, time_embedders, c.time_rms_norm));
  std::optional<Tensor> z_proj;
  if (c.z_dim) {
    // Stored as (z_dim, d_model), like input_linear's (d_model, ldim), so the linear maps d_model
    // to z_dim.
    TENSOR_TRY(z_proj, weights.get("z_proj.weight", Shape{*c.z_dim, c.d_model}));
  }
  // A period of zero or below makes the rotary frequencies infinite or NaN from
  // the second one on: every frame, and so the audio, would be NaN.
  if (!(c.max_period > 0.0f)) {
    // float_text shows the value exactly, e.g. "0" or "-0.5", never in exponent form.
    return tensor::fail(fmt::format("the config's flow_lm max_period is {}; a rotary period must be positive",
                                    float_text(c.max_period)));
  }
  // attn_dim falls back to d_model, and the KV head count falls back to num_heads.
  const auto attention =
      transformer::AttentionSpec::standard(c.attn_dim.value_or(c.d_model), c.num_kv_heads.value_or(c.num_heads));
  TENSOR_TRY(auto backbone,
             transformer::StreamingTransformer::load(weights.pp("transformer"), c.d_model, c.num_heads, c.num_layers,
                                                     std::nullopt, c.dim_feedforward, std::nullopt, c.max_period,
                                                     attention, weight_type));
  // Set after load because the GELU comes from the config or, when it is absent, from the model
  // id.
  backbone.set_gelu(tts_model::resolve_gelu(config, c.gelu));

  FlowLM m(std::move(conditioner), std::move(flow_net), std::move(backbone));
  m.conditions_ = std::move(conditions);
  m.z_proj_ = std::move(z_proj);
  TENSOR_TRY(m.emb_std_, weights.get("emb_std", Shape{c.ldim}));
  TENSOR_TRY(m.emb_mean_, weights.get("emb_mean", Shape{c.ldim}));
  TENSOR_TRY(m.bos_emb_, weights.get("bos_emb", Shape{c.ldim}));
  TENSOR_TRY(m.input_linear_, weights.get("input_linear.weight", Shape{c.d_model, c.ldim}));
  TENSOR_TRY(m.out_norm_weight_, weights.get("out_norm.weight", Shape{c.d_model}));
  TENSOR_TRY(m.out_norm_bias_, weights.get("out_norm.bias", Shape{c.d_model}));
  TENSOR_TRY(m.out_eos_weight_, weights.get("out_eos.weight", Shape{1, cond_dim}));
  TENSOR_TRY(m.out_eos_bias_, weights.get("out_eos.bias", Shape{1}));
  m.d_model_ = c.d_model;
  m.cond_dim_ = cond_dim;
  m.ldim_ = c.ldim;
  m.flow_type_ = c.flow_type;
  // The tensors are precomputed only for Lsd with at most 64 steps, e.g. 10 steps give 10 tensors.
  // Otherwise the vector stays empty and lsd_decode computes each step's time condition itself.
  if (c.flow_type == FlowType::Lsd && config.lsd_decode_steps <= kPrecomputedStepsMax) {
    TENSOR_TRY(m.lsd_time_conditions_, lsd_time_conditions(m.flow_net_, config.lsd_decode_steps));
  }
  return m;
}

Result<FlowLMState> FlowLM::init_state(uint64_t batch, uint64_t capacity) const {
  TENSOR_TRY(auto layers, transformer_.init_state(batch, capacity));
  // The state starts with no conditions, so backbone falls back to the model's conditions.
  return FlowLMState{std::move(layers), std::nullopt};
}

Result<Tensor> FlowLM::step_embedding(const StepInput& input) const {
  if (const auto* previous = std::get_if<StepInput::Previous>(&input.value)) return previous->latent;
  const uint64_t batch = std::get<StepInput::Bos>(input.value).batch_size;
  // For example, ldim 32 and batch 2 go from (32) to (1,1,32) to (2,1,32). copy then makes a new
  // tensor, not a broadcast view.
  TENSOR_TRY(Tensor bos, bos_emb_.reshape(Shape{1, 1, ldim_}));
  TENSOR_TRY(Tensor wide, bos.broadcast_as(Shape{batch, 1, ldim_}));
  return wide.copy();
}

Result<Tensor> FlowLM::input_linear(const Tensor& x) const { return tensor::linear(x, input_linear_); }

Result<Tensor> FlowLM::backbone(const Tensor& input, const Tensor& prefix, uint64_t count, FlowLMState& state) const {
  // The state's conditions take precedence; the two are never added together.
  const std::optional<Tensor>& conditioning = state.conditions ? state.conditions : conditions_;
  Tensor x = input;
  if (conditioning) {
    // If this fails, backbone returns before the transformer runs, so the state is left as it was.
    TENSOR_TRY(x, input.broadcast_add(*conditioning));
  }
  const std::array<Tensor, 2> parts{prefix, x};
  // Concatenated along the positions axis: the prefix positions first, then the input frames.
  TENSOR_TRY(Tensor h, tensor::cat(parts, 1));
  TENSOR_TRY(h, transformer_.forward(h, state.transformer));
  TENSOR_TRY(h, tensor::layer_norm(h, out_norm_weight_, out_norm_bias_, kOutNormEps));
  TENSOR_TRY(auto dims, h.dims3("flow lm backbone"));
  const uint64_t positions = dims[1];
  // This is checked only after the forward pass, so a failure here leaves the state already
  // advanced.
  if (count > positions) {
    return tensor::fail(fmt::format("flow lm backbone: {} positions were asked for but the pass has {}", count,
                                    positions));
  }
  // Keeps the newest count positions, e.g. 5 positions with count 1 gives narrow(1, 4, 1).
  TENSOR_TRY(h, h.narrow(1, positions - count, count));
  TENSOR_TRY(h, h.contiguous());
  // Maps d_model to z_dim, so the result is always cond_dim wide.
  if (z_proj_) return tensor::linear(h, *z_proj_);
  return h;
}

}  // namespace vtts::flow_lm
