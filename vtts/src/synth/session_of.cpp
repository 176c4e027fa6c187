/*
 * Checks that the speech model satisfies GenerationModel, instantiates the session template for it
 * once, and rebuilds a state's transformer for a new key/value budget.
 */
#include "synth/session_of.hpp"

#include "synth/session_ops.hpp"

namespace vtts::synth {

static_assert(GenerationModel<tts_model::TTSModel>);

template class BasicSession<tts_model::TTSModel>;

Result<tts_model::TTSState> grow(const tts_model::TTSState& state, std::size_t seq_budget) {
  auto transformer = state.transformer.with_seq_budget(seq_budget);
  // The tensor error is wrapped, so callers see an error of kind Tensor.
  if (!transformer) return std::unexpected(Error::from_tensor(std::move(transformer.error())));
  return tts_model::TTSState{std::move(*transformer), state.conditions};
}

}  // namespace vtts::synth
