// Latent sampling: from the backbone's newest position to a latent frame and
// an end-of-speech logit.
#include <array>
#include <cmath>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "base/numeric.hpp"
#include "float_text.hpp"
#include "flow_lm/flow_lm.hpp"
#include "tensor/ops.hpp"

namespace vtts::flow_lm {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

namespace {

// Position `last` of h (batch, positions, width), as (batch, width).
Result<Tensor> newest_position(const Tensor& h, uint64_t last, uint64_t batch, uint64_t width) {
  // narrow leaves a one-position view; contiguous packs it densely before reshape drops the
  // positions axis.
  TENSOR_TRY(Tensor v, h.narrow(1, last, 1));
  TENSOR_TRY(v, v.contiguous());
  return v.reshape(Shape{batch, width});
}

}  // namespace

bool is_end_of_speech(const Tensor& eos_logits, float threshold) {
  // An empty tensor never ends speech.
  if (eos_logits.elem_count() == 0) return false;
  // Only the first element decides, e.g. logits [0, 9] with threshold 0.5 give false. The
  // comparison is strict, so a NaN logit or threshold also gives false.
  return eos_logits.to_vec().front() > threshold;
}

namespace {

// Step i of N runs from time i / N to (i + 1) / N.
Result<std::array<Tensor, 2>> step_times(const Shape& shape, uint64_t i, uint64_t steps) {
  // With steps 4 and i 1, every element of s is 0.25 and every element of t is 0.5.
  const auto n = static_cast<float>(steps);
  TENSOR_TRY(Tensor s, Tensor::full(shape, static_cast<float>(i) / n));
  TENSOR_TRY(Tensor t, Tensor::full(shape, static_cast<float>(i + 1) / n));
  return std::array<Tensor, 2>{std::move(s), std::move(t)};
}

}  // namespace

// One (1, 1) time condition per step, in step order; lsd_decode uses them only when their count
// equals its step count.
Result<std::vector<Tensor>> lsd_time_conditions(const mlp::SimpleMLPAdaLN& flow_net, uint64_t steps) {
  std::vector<Tensor> out;
  for (uint64_t i = 0; i < steps; ++i) {
    TENSOR_TRY(auto times, step_times(Shape{1, 1}, i, steps));
    TENSOR_TRY(Tensor c, flow_net.time_condition(times));
    out.push_back(std::move(c));
  }
  return out;
}

Result<Tensor> lsd_decode(const mlp::SimpleMLPAdaLN& flow_net, const Tensor& condition, const Tensor& x0,
                          uint64_t steps, std::span<const Tensor> time_conditions) {
  // Zero steps returns the start value unchanged, so dt is only computed for at least one step.
  if (steps == 0) return x0;
  const float dt = 1.0f / static_cast<float>(steps);
  if (x0.rank() == 0) return tensor::fail("lsd_decode: the start value needs at least one axis");
  // Time tensors match x0 with a last axis of 1, e.g. (2, 8) gives (2, 1).
  const Shape time_shape = x0.shape().with(x0.rank() - 1, 1);
  // A model with 4 precomputed conditions asked for 3 steps falls back to building the times step
  // by step.
  const bool precomputed = time_conditions.size() == steps;
  Tensor x = x0;
  for (uint64_t i = 0; i < steps; ++i) {
    Tensor v;
    if (precomputed) {
      TENSOR_TRY(v, flow_net.forward_timed(condition, time_conditions[i], x));
    } else {
      TENSOR_TRY(auto times, step_times(time_shape, i, steps));
      TENSOR_TRY(v, flow_net.forward(condition, times, x));
    }
    // Euler step x += dt * v, e.g. four steps of 0.25 from time 0 to 1.
    TENSOR_TRY(v, v.mul_scalar(dt));
    TENSOR_TRY(x, x.add(v));
  }
  return x;
}

Result<LatentSample> FlowLM::sample_from(const Tensor& condition, uint64_t batch, uint64_t steps, Rng& rng) const {
  // The EOS head runs first, so a condition it rejects fails before any noise is drawn.
  TENSOR_TRY(Tensor eos, tensor::linear(condition, out_eos_weight_, &out_eos_bias_));
  // The product saturates instead of wrapping when batch * ldim overflows.
  const uint64_t count = base::saturating_mul(batch, ldim_);
  std::vector<float> noise;
  try {
    noise.resize(count);
  } catch (const std::bad_alloc&) {
    // An allocation failure becomes an error result instead of an exception.
    return tensor::fail(fmt::format("sampling: {} noise values do not fit in memory", count));
  }
  // Value k is row k / ldim, column k % ldim: rows in batch order.
  for (float& v : noise) v = rng.sample();
  TENSOR_TRY(Tensor n, Tensor::from_vec(std::move(noise), Shape{batch, ldim_}));
  Tensor x;
  // Only Lsd uses steps; Drifting takes the net's output as the latent, and Pointwise adds that
  // output to the noise.
  switch (flow_type_) {
    case FlowType::Lsd: {
      TENSOR_TRY(x, lsd_decode(flow_net_, condition, n, steps, lsd_time_conditions_));
      break;
    }
    case FlowType::Drifting: {
      TENSOR_TRY(x, flow_net_.forward(condition, {}, n));
      break;
    }
    case FlowType::Pointwise: {
      TENSOR_TRY(Tensor v, flow_net_.forward(condition, {}, n));
      TENSOR_TRY(x, n.add(v));
      break;
    }
  }
  // The (batch, ldim) result becomes one frame per batch row, (batch, 1, ldim).
  TENSOR_TRY(Tensor latent, x.reshape(Shape{batch, 1, ldim_}));
  return LatentSample{std::move(latent), std::move(eos)};
}

Result<LatentSample> FlowLM::sample_next_latent_parts(const StepInput& input, const Tensor& prefix,
                                                      FlowLMState& state, uint64_t steps, Rng& rng) const {
  TENSOR_TRY(Tensor e, step_embedding(input));
  TENSOR_TRY(auto dims, e.dims3("sample_next_latent_parts"));
  // frames is passed to the backbone as the number of positions to return.
  const uint64_t batch = dims[0], frames = dims[1];
  TENSOR_TRY(Tensor y, input_linear(e));
  TENSOR_TRY(Tensor h, backbone(y, prefix, frames, state));
  const uint64_t positions = h.dim(1);
  if (positions == 0) return tensor::fail("sample_next_latent_parts: the step input has no frame");
  // Only the newest position conditions the sample.
  TENSOR_TRY(Tensor c, newest_position(h, positions - 1, batch, cond_dim_));
  return sample_from(c, batch, steps, rng);
}

Result<GuidedSample> FlowLM::sample_next_latent_cfg(const StepInput& input, const Tensor& prefix,
                                                    FlowLMState& cond_state, FlowLMState& uncond_state,
                                                    uint64_t steps, Rng& rng, float cfg_coef,
                                                    float eos_threshold) const {
  // A non-finite coefficient would only turn every latent, and so the audio, into NaN.
  if (!std::isfinite(cfg_coef)) {
    return tensor::fail(fmt::format("the guidance coefficient must be a finite number, got {}", float_text(cfg_coef)));
  }
  TENSOR_TRY(Tensor e, step_embedding(input));
  TENSOR_TRY(auto dims, e.dims3("sample_next_latent_cfg"));
  const uint64_t batch = dims[0], frames = dims[1];
  TENSOR_TRY(Tensor y, input_linear(e));
  // Both branches get the same y and prefix but advance their own states.
  TENSOR_TRY(Tensor h_cond, backbone(y, prefix, frames, cond_state));
  const uint64_t positions = h_cond.dim(1);
  if (positions == 0) return tensor::fail("sample_next_latent_cfg: the step input has no frame");
  TENSOR_TRY(Tensor c_cond, newest_position(h_cond, positions - 1, batch, cond_dim_));
  TENSOR_TRY(Tensor h_uncond, backbone(y, prefix, frames, uncond_state));
  // The unconditioned branch reuses the conditioned branch's position count.
  TENSOR_TRY(Tensor c_uncond, newest_position(h_uncond, positions - 1, batch, cond_dim_));
  // Guided condition = uncond + coef * (cond - uncond): coef 1 gives cond, 0 gives uncond, and 3
  // pushes past cond.
  TENSOR_TRY(Tensor g, c_cond.sub(c_uncond));
  TENSOR_TRY(g, g.mul_scalar(cfg_coef));
  TENSOR_TRY(g, g.add(c_uncond));
  // One sample_from call draws the noise once for both branches, and end of speech is decided from
  // the guided logit.
  TENSOR_TRY(LatentSample s, sample_from(g, batch, steps, rng));
  return GuidedSample{std::move(s.latent), is_end_of_speech(s.eos_logits, eos_threshold)};
}

}  // namespace vtts::flow_lm
