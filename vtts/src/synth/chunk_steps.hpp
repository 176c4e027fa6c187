#pragma once
// What both generation loops do per chunk: prompt fresh copies of the primed
// states with the chunk's text (and the null text under guidance), then step.
#include <optional>
#include <utility>

#include "error.hpp"
#include "flow_lm/rng.hpp"
#include "plan.hpp"
#include "synth/gen_model.hpp"

namespace vtts::synth {

template <GenerationModel M>
struct ChunkStates {
  using State = typename ModelTraits<M>::State;
  State state;
  std::optional<State> null_state;  // present exactly under guidance
};

template <GenerationModel M>
Result<ChunkStates<M>> prompt_chunk(const M& model, const plan::Chunk& chunk,
                                    const typename ModelTraits<M>::State& primed,
                                    const std::optional<NullBranch<typename ModelTraits<M>::State>>& guidance) {
  using Traits = ModelTraits<M>;
  ChunkStates<M> s{primed, std::nullopt};
  if (guidance) s.null_state = guidance->state;
  if (auto r = Traits::prompt_text(model, s.state, chunk.tokens); !r) {
    return std::unexpected(Error::from_tensor(std::move(r.error())));
  }
  if (s.null_state) {
    if (auto r = Traits::prompt_text_null(model, *s.null_state); !r) {
      return std::unexpected(Error::from_tensor(std::move(r.error())));
    }
  }
  return s;
}

// One generation step from the previous latent (none: the start of the chunk).
template <GenerationModel M>
Result<StepOut> step_chunk(const M& model, ChunkStates<M>& s, const std::optional<tensor::Tensor>& previous,
                           flow_lm::Rng& rng,
                           const std::optional<NullBranch<typename ModelTraits<M>::State>>& guidance) {
  using Traits = ModelTraits<M>;
  const tensor::Tensor* input = previous ? &*previous : nullptr;
  auto step = s.null_state ? Traits::generate_step_cfg(model, s.state, *s.null_state, input, rng, guidance->coef)
                           : Traits::generate_step(model, s.state, input, rng);
  if (!step) return std::unexpected(Error::from_tensor(std::move(step.error())));
  return std::move(*step);
}

}  // namespace vtts::synth
