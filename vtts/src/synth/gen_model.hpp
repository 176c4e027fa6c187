#pragma once
// What a generation needs of the speech model, as one narrow seam: the workers
// and sessions are written against ModelTraits<M>, so they run the real speech
// model and, in tests, a scripted model alike.
//
// The primary template forwards to members of the same names; a model whose
// own interface differs specialises ModelTraits instead.
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "flow_lm/rng.hpp"
#include "tensor/result.hpp"
#include "tensor/tensor.hpp"
#include "tokenizer.hpp"

namespace vtts::synth {

// One generation step: a latent frame (1, 1, ldim) in the model's normalised
// latent space and whether this step reports the end of speech.
struct StepOut {
  tensor::Tensor latent;
  bool eos = false;
};

// The null branch of classifier-free guidance: its coefficient and the state
// primed for it.
template <class State>
struct NullBranch {
  float coef = 0.0f;
  State state;
};

template <class M>
struct ModelTraits {
  // The model state of one branch; copies share key/value storage and are cheap.
  using State = typename M::State;
  // The codec decoder's streaming state; a copy advances independently.
  using CodecState = typename M::CodecState;

  // Samples per second of decoded PCM.
  static uint32_t sample_rate(const M& m) { return m.sample_rate(); }
  // A fresh codec state for one stream (batch 1).
  static tensor::Result<CodecState> init_codec_state(const M& m) { return m.init_codec_state(); }
  // The text conditioner's tokenizer; null when the model was loaded without one.
  static const Tokenizer* tokenizer(const M& m) { return m.tokenizer(); }
  // The text conditioner's tokenize (its own error without a tokenizer).
  static tensor::Result<std::vector<uint32_t>> tokenize(const M& m, std::string_view text) {
    return m.tokenize(text);
  }
  static tensor::Result<void> prompt_text(const M& m, State& s, std::span<const uint32_t> ids) {
    return m.prompt_text(s, ids);
  }
  static tensor::Result<void> prompt_text_null(const M& m, State& s) { return m.prompt_text_null(s); }
  // `previous` is null for the first frame of a chunk (the start marker, batch 1).
  static tensor::Result<StepOut> generate_step(const M& m, State& s, const tensor::Tensor* previous,
                                               flow_lm::Rng& rng) {
    return m.generate_step(s, previous, rng);
  }
  static tensor::Result<StepOut> generate_step_cfg(const M& m, State& s, State& null_state,
                                                   const tensor::Tensor* previous, flow_lm::Rng& rng,
                                                   float coef) {
    return m.generate_step_cfg(s, null_state, previous, rng, coef);
  }
  // latent (1, frames, ldim), frames >= 1: PCM (batch, channels, samples) of
  // every frame in order; advances `codec` past them.
  static tensor::Result<tensor::Tensor> decode_latent(const M& m, const tensor::Tensor& latent,
                                                      CodecState& codec) {
    return m.decode_latent(latent, codec);
  }

  // ---- priming a voice (the synthesizer's side; sessions never call these) ----

  // A fresh state for `batch` with key/value room for `capacity` positions.
  static tensor::Result<State> init_flow_lm_state(const M& m, uint64_t batch, uint64_t capacity) {
    return m.init_flow_lm_state(batch, capacity);
  }
  // The voice prompt (1, frames, width), after the speaker sink when the model has one.
  static tensor::Result<void> prompt_audio(const M& m, State& s, const tensor::Tensor& prompt) {
    return m.prompt_audio(s, prompt);
  }
  static tensor::Result<void> prompt_no_voice(const M& m, State& s) { return m.prompt_no_voice(s); }
  // Whether a voice prompt fills one position more than its frames (the sink).
  static bool has_speaker_sink(const M& m) { return m.has_speaker_sink(); }
  // (width, latent channels), turning voice latents into an embedding; none without one.
  static const std::optional<tensor::Tensor>& speaker_proj(const M& m) { return m.speaker_proj(); }
};

template <class M>
concept GenerationModel = requires(const M& m, typename ModelTraits<M>::State& s,
                                   typename ModelTraits<M>::CodecState& c, const tensor::Tensor& t,
                                   flow_lm::Rng& rng) {
  requires std::copyable<typename ModelTraits<M>::State>;
  requires std::copyable<typename ModelTraits<M>::CodecState>;
  { ModelTraits<M>::sample_rate(m) } -> std::same_as<uint32_t>;
  { ModelTraits<M>::init_codec_state(m) } -> std::same_as<tensor::Result<typename ModelTraits<M>::CodecState>>;
  { ModelTraits<M>::tokenizer(m) } -> std::same_as<const Tokenizer*>;
  { ModelTraits<M>::tokenize(m, std::string_view{}) } -> std::same_as<tensor::Result<std::vector<uint32_t>>>;
  { ModelTraits<M>::prompt_text(m, s, std::span<const uint32_t>{}) } -> std::same_as<tensor::Result<void>>;
  { ModelTraits<M>::prompt_text_null(m, s) } -> std::same_as<tensor::Result<void>>;
  { ModelTraits<M>::generate_step(m, s, &t, rng) } -> std::same_as<tensor::Result<StepOut>>;
  { ModelTraits<M>::generate_step_cfg(m, s, s, &t, rng, 1.0f) } -> std::same_as<tensor::Result<StepOut>>;
  { ModelTraits<M>::decode_latent(m, t, c) } -> std::same_as<tensor::Result<tensor::Tensor>>;
};

}  // namespace vtts::synth
