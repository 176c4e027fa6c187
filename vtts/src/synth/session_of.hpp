#pragma once
// The engine's sessions: BasicSession over the speech model. One class for
// every weight type (the model answers with the type it was loaded with).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "flow_lm/flow_lm.hpp"
#include "mimi/decoder.hpp"
#include "synth/basic_session.hpp"
#include "synth/gen_model.hpp"
#include "tts_model/tts_model.hpp"

namespace vtts::synth {

template <>
struct ModelTraits<tts_model::TTSModel> {
  using M = tts_model::TTSModel;
  using State = tts_model::TTSState;
  using CodecState = mimi::MimiDecoderState;

  static uint32_t sample_rate(const M& m) { return m.sample_rate(); }
  // Batch 1; the codec's attention keeps its own window and takes no budget.
  static tensor::Result<CodecState> init_codec_state(const M& m) { return m.mimi().init_state(1, 0); }
  static const Tokenizer* tokenizer(const M& m) { return m.flow_lm().conditioner().tokenizer(); }
  static tensor::Result<std::vector<uint32_t>> tokenize(const M& m, std::string_view text) {
    return m.flow_lm().conditioner().tokenize(text);
  }
  static tensor::Result<void> prompt_text(const M& m, State& s, std::span<const uint32_t> ids) {
    return m.prompt_text(s, ids);
  }
  static tensor::Result<void> prompt_text_null(const M& m, State& s) { return m.prompt_text_null(s); }
  static tensor::Result<StepOut> generate_step(const M& m, State& s, const tensor::Tensor* previous,
                                               flow_lm::Rng& rng) {
    TENSOR_TRY(auto step, m.generate_step(s, input(previous), rng));
    return StepOut{std::move(step.latent), step.is_end_of_speech};
  }
  static tensor::Result<StepOut> generate_step_cfg(const M& m, State& s, State& null_state,
                                                   const tensor::Tensor* previous, flow_lm::Rng& rng, float coef) {
    TENSOR_TRY(auto step, m.generate_step_cfg(s, null_state, input(previous), rng, coef));
    return StepOut{std::move(step.latent), step.is_end_of_speech};
  }
  static tensor::Result<tensor::Tensor> decode_latent(const M& m, const tensor::Tensor& latent, CodecState& codec) {
    return m.decode_latent(latent, codec);
  }
  static tensor::Result<State> init_flow_lm_state(const M& m, uint64_t batch, uint64_t capacity) {
    return m.init_flow_lm_state(batch, capacity);
  }
  static tensor::Result<void> prompt_audio(const M& m, State& s, const tensor::Tensor& prompt) {
    return m.prompt_audio(s, prompt);
  }
  static tensor::Result<void> prompt_no_voice(const M& m, State& s) { return m.prompt_no_voice(s); }
  static bool has_speaker_sink(const M& m) { return m.speaker_wavs_sink().has_value(); }
  static const std::optional<tensor::Tensor>& speaker_proj(const M& m) { return m.speaker_proj(); }

 private:
  static flow_lm::StepInput input(const tensor::Tensor* previous) {
    return previous ? flow_lm::StepInput::previous(*previous) : flow_lm::StepInput::bos(1);
  }
};

using SessionOf = BasicSession<tts_model::TTSModel>;
extern template class BasicSession<tts_model::TTSModel>;

// A state of its own widened to `seq_budget` key/value positions, holding a
// copy of the filled ones: a new session's primed state shares nothing with
// the cached state it came from. Fails (Tensor) when the filled positions do
// not fit the budget.
[[nodiscard]] Result<tts_model::TTSState> grow(const tts_model::TTSState& state, std::size_t seq_budget);

}  // namespace vtts::synth
