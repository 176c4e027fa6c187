#pragma once
// The speech model of the CPU engine: the flow language model, which turns
// voice and text prompts into latent frames, joined with the codec decoder,
// which turns each latent frame into PCM.
//
// One class for every weight type: the type is chosen at load and reaches only
// the flow model's backbone projections; the codec, the speaker projection and
// the sinks are 32-bit float. Loaded once, then shared read-only by the
// synthesizer, its sessions and their worker threads. All streaming state
// lives in TTSState (one per generation branch) and MimiDecoderState, owned
// by one thread at a time.
//
// Calling order on one state: init_flow_lm_state, one voice prompt
// (prompt_audio or prompt_no_voice), then per chunk prompt_text (or
// prompt_text_null on the guidance null branch), then one generate_step (or
// generate_step_cfg) per frame; decode_latent per latent on the decoder state.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "conditioners/conditioners.hpp"
#include "flow_lm/flow_lm.hpp"
#include "flow_lm/rng.hpp"
#include "mimi/decoder.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"
#include "tokenizer.hpp"
#include "tts_model/config.hpp"
#include "weight_type.hpp"

namespace vtts::tts_model {

// A learnt embedding fed as one position in front of a prompt.
struct PrefixSink {
  tensor::Tensor sink;                        // (1, 1, d_model)
  std::optional<tensor::Tensor> sink_dropped;  // (1, 1, d_model): before an empty prompt, and as the null text
};

// The state of one generation branch: the backbone's key/value positions and
// the voice's conditions. Copies share key/value storage: widen a copy with
// StreamingTransformerState::with_seq_budget before advancing it.
using TTSState = flow_lm::FlowLMState;

// Key/value positions written into the state so far (its first layer's count;
// 0 for a model without layers).
uint64_t filled_positions(const TTSState& state) noexcept;

// One generated frame: the latent (1, 1, ldim) in the normalised latent space
// and whether it ends speech.
struct Step {
  tensor::Tensor latent;
  bool is_end_of_speech = false;
};

class TTSModel {
 public:
  // Loads, in order: the flow model under "flow_lm" (the tokenizer passes to
  // its text conditioner; `condition_values` are summed into its default
  // conditions), the codec decoder under "mimi" with its GELU resolved as
  // TTSConfig::mimi_with_gelu does, the optional speaker projection, and the
  // prefix sinks of `prefix_sinks` ("speaker_wavs" and "transcript_in_segment"
  // only; a checkpoint with sinks needs cfg_null_audio_empty). The first
  // failure is returned; config values beyond check_limits are refused before
  // anything is read, and running out of memory is an error, not an abort.
  [[nodiscard]] static tensor::Result<TTSModel> load(const tensor::WeightPath& weights,
                                                     std::unique_ptr<Tokenizer> tokenizer, const TTSConfig& config,
                                                     const conditioners::ConditionValues& condition_values,
                                                     weight_type::WeightType weight_type);

  // An empty state: `budget` key/value positions per backbone layer, no conditions.
  [[nodiscard]] tensor::Result<TTSState> init_flow_lm_state(uint64_t batch, uint64_t budget) const;

  // ---- prompting: positions written into the state, nothing generated ----

  // cond (1, C, d_model) then input_linear(latents (1, L, ldim)) through the
  // backbone in one call: C + L positions. No conditions, no output norm.
  [[nodiscard]] tensor::Result<void> run_backbone_and_increment(TTSState& state, const tensor::Tensor& cond,
                                                                const tensor::Tensor& latents) const;
  // [transcript sink] + the tokens' embeddings: n + 1 positions with the sink,
  // else n. Without a transcript sink an empty list is refused: it would write nothing.
  [[nodiscard]] tensor::Result<void> prompt_text(TTSState& state, std::span<const uint32_t> tokens) const;
  // [speaker sink] + the voice prompt (1, T, d_model): T + 1 positions with the
  // sink, else T. Without a speaker sink an empty prompt is refused (use
  // prompt_no_voice); another batch or width is refused with both shapes.
  [[nodiscard]] tensor::Result<void> prompt_audio(TTSState& state, const tensor::Tensor& prompt) const;
  // The speaker sink alone (its dropped form when it has one); nothing without one.
  [[nodiscard]] tensor::Result<void> prompt_no_voice(TTSState& state) const;
  // The guidance null branch's text: the transcript sink (dropped form when it
  // has one); else nothing when cfg_null_text_empty; else the learnt padding;
  // else "Model does not support null text prompt".
  [[nodiscard]] tensor::Result<void> prompt_text_null(TTSState& state) const;

  // ---- generation: one position per branch and frame ----

  [[nodiscard]] tensor::Result<Step> generate_step(TTSState& state, const flow_lm::StepInput& input,
                                                   flow_lm::Rng& rng) const;
  // Guided by h_null + cfg_coef (h_cond - h_null); the flow head runs once.
  [[nodiscard]] tensor::Result<Step> generate_step_cfg(TTSState& state, TTSState& null_state,
                                                       const flow_lm::StepInput& input, flow_lm::Rng& rng,
                                                       float cfg_coef) const;

  // latent (batch, frames, ldim) * emb_std + emb_mean, projected by the codec's
  // quantizer and decoded: (batch, channels, frames * samples per frame). The
  // same for every weight type.
  [[nodiscard]] tensor::Result<tensor::Tensor> decode_latent(const tensor::Tensor& latent,
                                                             mimi::MimiDecoderState& mimi_state) const;

  const flow_lm::FlowLM& flow_lm() const noexcept { return flow_lm_; }
  const mimi::MimiDecoder& mimi() const noexcept { return mimi_; }
  // (d_model, speaker latent width); present when the checkpoint has one.
  const std::optional<tensor::Tensor>& speaker_proj() const noexcept { return speaker_proj_; }
  const std::optional<PrefixSink>& speaker_wavs_sink() const noexcept { return speaker_wavs_sink_; }
  const std::optional<PrefixSink>& transcript_in_segment_sink() const noexcept { return transcript_in_segment_sink_; }
  uint64_t lsd_decode_steps() const noexcept { return lsd_decode_steps_; }
  float eos_threshold() const noexcept { return eos_threshold_; }
  // Overrides the configuration's threshold; for the owner, before the model is shared.
  void set_eos_threshold(float threshold) noexcept { eos_threshold_ = threshold; }
  bool cfg_null_text_empty() const noexcept { return cfg_null_text_empty_; }
  uint32_t sample_rate() const noexcept { return sample_rate_; }
  weight_type::WeightType weight_type() const noexcept { return flow_lm_.weight_type(); }

 private:
  TTSModel(flow_lm::FlowLM flow_lm, mimi::MimiDecoder mimi) : flow_lm_(std::move(flow_lm)), mimi_(std::move(mimi)) {}

  [[nodiscard]] static tensor::Result<TTSModel> load_checked(const tensor::WeightPath& weights,
                                                             std::unique_ptr<Tokenizer> tokenizer,
                                                             const TTSConfig& config,
                                                             const conditioners::ConditionValues& condition_values,
                                                             weight_type::WeightType weight_type);

  // cond alone (latents empty) through the backbone.
  [[nodiscard]] tensor::Result<void> run_cond(TTSState& state, const tensor::Tensor& cond) const;
  [[nodiscard]] tensor::Result<tensor::Tensor> empty_text() const;

  flow_lm::FlowLM flow_lm_;
  mimi::MimiDecoder mimi_;
  std::optional<tensor::Tensor> speaker_proj_;
  std::optional<PrefixSink> speaker_wavs_sink_;
  std::optional<PrefixSink> transcript_in_segment_sink_;
  uint64_t lsd_decode_steps_ = 0;
  float eos_threshold_ = 0.0f;
  bool cfg_null_text_empty_ = false;
  uint32_t sample_rate_ = 0;
};

}  // namespace vtts::tts_model
