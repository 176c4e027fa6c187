#pragma once
// The CPU synthesizer as callers see it: SynthApi, the interface of one
// synthesizer object (speech model, configuration, voices, defaults and the
// cache of voice-primed states), and Synth, the handle that owns one.
//
//   auto ck = checkpoint::Checkpoint::locate("models/en", {});
//   SynthBuilder b;  b.config = ck->config;  b.weights = ck->weights;  b.tokenizer_file = ck->tokenizer;
//   auto synth = SynthBuilder::build(std::move(b));
//   ck->register_voices(*synth);
//   auto pcm = synth->say("Hello there.");
//
// Threads: the reporting and speaking operations (const) may run on any
// number of threads at once; the registering operations and set_conditions
// wait until those in progress are done and hold the synthesizer alone
// meanwhile. Sessions and streams never refer back to the synthesizer: they
// keep working after it changes or is released.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conditioners/conditioners.hpp"
#include "error.hpp"
#include "flow_lm/rng.hpp"
#include "preprocess/settings.hpp"
#include "synth/options.hpp"
#include "synth/quant.hpp"
#include "synth/session.hpp"
#include "synth/stream.hpp"
#include "tensor/tensor.hpp"
#include "tts_model/config.hpp"
#include "tts_model/tts_model.hpp"

namespace vtts::synth {

// One registered voice.
struct Voice {
  tensor::Tensor embedding;  // (1, frames, width): the voice prompt
  // The guidance null branch's voice input (a cloned voice's silence); none
  // for voices from files.
  std::optional<tensor::Tensor> null_embedding;
  // The voice's own sum of condition embeddings; only baked-in voices have one.
  std::optional<tensor::Tensor> conditions;
};

// One entry of the primed cache: states after the voice prompt, with room for
// exactly the prompt's positions. Never written after it is stored.
struct Primed {
  tts_model::TTSState state;
  std::optional<tts_model::TTSState> null_state;  // present exactly for guided entries
};

class SynthApi {
 public:
  virtual ~SynthApi() = default;

  // ---- reporting ----
  virtual uint32_t sample_rate() const = 0;
  virtual const tts_model::TTSConfig& config() const = 0;
  virtual preprocess::Normalize normalization() const = 0;
  virtual std::string device_name() const = 0;
  // Registered names in byte order.
  virtual std::vector<std::string> voices() const = 0;
  // The model's training languages, as configured.
  virtual std::span<const std::string> languages() const = 0;
  // The configured default voice; else "default" when registered; else the
  // first registered name; else none.
  virtual std::optional<std::string> default_voice() const = 0;
  virtual bool supports_voice_cloning() const = 0;
  // Samples per second a recording for cloning must have.
  virtual uint32_t voice_prompt_sample_rate() const = 0;

  // ---- registering (all-or-nothing: a failure leaves the old voice in place) ----

  // A checkpoint with baked-in voices refuses every registration
  // (Unsupported), before anything else is looked at. A name already
  // registered is replaced and primed again on next use.
  [[nodiscard]] virtual Result<void> add_voice_file(std::string_view name, const std::filesystem::path& path) = 0;
  // Every (name, file) of a voice list, in order; the first failure stops it
  // and the voices added before it stay.
  [[nodiscard]] virtual Result<void> add_voice_catalog(const std::filesystem::path& path);
  // `data` holds rows frames of cols values, row after row; `null_embedding`,
  // when given, as many values for the guidance null branch.
  [[nodiscard]] virtual Result<void> add_voice_from_embedding(std::string_view name, std::span<const float> data,
                                                              std::size_t rows, std::size_t cols,
                                                              std::optional<std::span<const float>> null_embedding) = 0;
  // Clones a voice from a recording: one channel at voice_prompt_sample_rate(),
  // at least audio_prompt_min_duration long; its first
  // audio_prompt_max_duration seconds are brought to -18 LUFS and encoded by
  // the speaker encoder, and silence of that length as well for guidance
  // (unless the model's null branch takes no audio). The samples are not
  // changed. Unsupported without a speaker encoder.
  [[nodiscard]] virtual Result<void> add_voice_from_pcm(std::string_view name, std::span<const float> pcm) = 0;
  // A voice from speaker-encoder latents computed elsewhere: channels rows of
  // frames values (channels first), through the model's speaker projection.
  [[nodiscard]] virtual Result<void> add_voice_from_latents(std::string_view name, std::span<const float> latents,
                                                            std::size_t channels, std::size_t frames) = 0;
  // Sums the condition values for the synthesizer and each baked-in voice and
  // empties the primed cache; a failure changes nothing.
  [[nodiscard]] virtual Result<void> set_conditions(conditioners::ConditionValues conditions) = 0;

  // ---- speaking ----
  [[nodiscard]] virtual Result<Pcm> say(std::string_view text) const = 0;
  [[nodiscard]] virtual Result<Pcm> say_with(std::string_view text, const SpeechOptions& options) const = 0;
  [[nodiscard]] virtual Result<SpeechStream> stream(std::string_view text) const = 0;
  // A session for the options' voice with a budget for chunks of up to
  // min(max_tokens, 200) tokens.
  [[nodiscard]] virtual Result<Session> session_default(const SpeechOptions& options) const = 0;
  // A session with exactly max_seq_len key/value positions.
  [[nodiscard]] virtual Result<Session> session(const SpeechOptions& options, std::size_t max_seq_len) const = 0;
  [[nodiscard]] virtual Result<SpeechStream> stream_with(std::string_view text, const SpeechOptions& options) const = 0;
  // As stream_with, with the caller's noise source (consumed whatever happens).
  [[nodiscard]] virtual Result<SpeechStream> stream_with_rng(std::string_view text, const SpeechOptions& options,
                                                             std::unique_ptr<flow_lm::Rng> rng) const = 0;

  virtual Quant quant() const = 0;
};

// Owns one synthesizer; releasing it releases the synthesizer (sessions and
// streams made from it keep the model alive on their own).
class Synth {
 public:
  explicit Synth(std::unique_ptr<SynthApi> api) noexcept : api_(std::move(api)) {}

  SynthApi& api() const noexcept { return *api_; }
  SynthApi* operator->() const noexcept { return api_.get(); }
  SynthApi& operator*() const noexcept { return *api_; }

  // Synth { device: "cpu", weights: "f32", sample_rate: 24000, voices: ["a", "b"] };
  // `alternate` puts each field on a line of its own.
  std::string debug_string(bool alternate = false) const;

 private:
  std::unique_ptr<SynthApi> api_;
};

// The longest chunk a synthesizer plans, in tokens.
inline constexpr std::size_t chunk_tokens_cap = 200;
// Key/value positions kept for the voice prompt at the least.
inline constexpr std::size_t voice_reserve_min = 512;
// The primed cache is emptied when an insertion finds it this full.
inline constexpr std::size_t primed_cache_max = 16;

}  // namespace vtts::synth
