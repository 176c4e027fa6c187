#pragma once
// The synthesizer object behind SynthApi, written once over the model seam of
// gen_model.hpp (like BasicSession). The engine's synthesizer is
// BasicSynth<tts_model::TTSModel> (synth_of.hpp), whatever its weight type:
// the model answers with the type it was loaded with. Tests run the same code
// over a wrapper of the real model that counts its calls.
//
// Definitions: synth_voices.hpp (reporting, lookup, registry, conditions),
// synth_cloning.hpp (voices from recordings and latents),
// primed_cache.hpp (session creation) and speaking.hpp (the speaking front);
// include synth_ops.hpp to instantiate.
//
// Locks: `registry_` (reader-writer) guards the voices and base conditions:
// speaking and reporting share it, registering and set_conditions take it
// alone. `primed_mutex_` guards the primed cache and is held only for
// lookups, insertions and removals; no model or tensor work runs under it.
// When both are held, `registry_` is taken first.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "conditioners/conditioners.hpp"
#include "synth/basic_session.hpp"
#include "synth/gen_model.hpp"
#include "synth/synth.hpp"
#include "tts_model/mimi_enc.hpp"

namespace vtts::synth {

// Everything a synthesizer is made of besides its voices (assembly fills it).
template <GenerationModel M>
struct SynthParts {
  std::shared_ptr<const M> model;
  std::optional<tts_model::MimiEnc> speaker_encoder;
  tts_model::TTSConfig config;
  Defaults defaults;
  conditioners::Conditioners conditioners;
  preprocess::Normalize normalize;
  bool inline_decode = false;
  Quant quant = Quant::F32;
};

template <GenerationModel M>
class BasicSynth final : public SynthApi {
 public:
  using Traits = ModelTraits<M>;
  using State = typename Traits::State;
  static_assert(std::is_same_v<State, tts_model::TTSState>, "the primed cache keeps the speech model's states");

  explicit BasicSynth(SynthParts<M> parts) : parts_(std::move(parts)) {}

  // ---- SynthApi ----
  uint32_t sample_rate() const override { return Traits::sample_rate(*parts_.model); }
  const tts_model::TTSConfig& config() const override { return parts_.config; }
  preprocess::Normalize normalization() const override { return parts_.normalize; }
  std::string device_name() const override { return "cpu"; }
  std::vector<std::string> voices() const override;
  std::span<const std::string> languages() const override { return parts_.config.languages; }
  std::optional<std::string> default_voice() const override;
  bool supports_voice_cloning() const override;
  uint32_t voice_prompt_sample_rate() const override;

  [[nodiscard]] Result<void> add_voice_file(std::string_view name, const std::filesystem::path& path) override;
  [[nodiscard]] Result<void> add_voice_from_embedding(std::string_view name, std::span<const float> data,
                                                      std::size_t rows, std::size_t cols,
                                                      std::optional<std::span<const float>> null_embedding) override;
  [[nodiscard]] Result<void> add_voice_from_pcm(std::string_view name, std::span<const float> pcm) override;
  [[nodiscard]] Result<void> add_voice_from_latents(std::string_view name, std::span<const float> latents,
                                                    std::size_t channels, std::size_t frames) override;
  [[nodiscard]] Result<void> set_conditions(conditioners::ConditionValues conditions) override;

  [[nodiscard]] Result<Pcm> say(std::string_view text) const override;
  [[nodiscard]] Result<Pcm> say_with(std::string_view text, const SpeechOptions& options) const override;
  [[nodiscard]] Result<SpeechStream> stream(std::string_view text) const override;
  [[nodiscard]] Result<Session> session_default(const SpeechOptions& options) const override;
  [[nodiscard]] Result<Session> session(const SpeechOptions& options, std::size_t max_seq_len) const override;
  [[nodiscard]] Result<SpeechStream> stream_with(std::string_view text, const SpeechOptions& options) const override;
  [[nodiscard]] Result<SpeechStream> stream_with_rng(std::string_view text, const SpeechOptions& options,
                                                     std::unique_ptr<flow_lm::Rng> rng) const override;

  Quant quant() const override { return parts_.quant; }

  // ---- beyond the interface ----

  // The registered voice of `name`, or of the default voice without one:
  // the map's own name and voice (none when there is no default voice at
  // all), or UnknownVoice listing every name. The caller holds `registry_`
  // (shared) for as long as it uses the references; single-threaded callers
  // need not.
  using VoiceRef = std::optional<std::pair<std::string_view, const Voice*>>;
  [[nodiscard]] Result<VoiceRef> voice_for(std::optional<std::string_view> name) const;

  // A session primed for the resolved options' voice with `budget`
  // key/value positions; the primed state comes from the cache or is primed
  // and stored there.
  [[nodiscard]] Result<std::unique_ptr<BasicSession<M>>> session_at(const Defaults& options,
                                                                    std::size_t budget) const;
  // Drops the cached entries of a voice (guided and unguided).
  void forget_primed(std::string_view name) const;
  // A state for `budget` positions primed without a voice (the sink alone, or nothing).
  [[nodiscard]] Result<State> unprompted_state(std::size_t budget) const;

  // Entries in the primed cache (for tests and diagnostics).
  std::size_t primed_count() const;
  const SynthParts<M>& parts() const noexcept { return parts_; }
  // The conditions of voices without their own (as voice_for, the caller
  // holds `registry_` or is alone).
  const std::optional<tensor::Tensor>& base_conditions() const noexcept { return base_conditions_; }

  // Inserts a baked-in voice during assembly, without the registration steps.
  void insert_baked_in(std::string name, Voice voice);

 private:
  using PrimedKey = std::pair<std::string, bool>;  // (voice name, guided)

  bool has_baked_in_voices() const noexcept { return !parts_.config.voices.empty(); }
  std::optional<std::string> default_voice_locked() const;
  // Registration steps 3 to 5: forget the name's primed entries, insert.
  void register_voice(std::string_view name, Voice voice);
  // Key/value positions the voice prompt of `voice` fills.
  [[nodiscard]] Result<std::size_t> prompt_len(const tensor::Tensor& embedding) const;
  // The larger of the voice's prompt length and voice_reserve_min; the
  // caller holds `registry_`.
  [[nodiscard]] Result<std::size_t> voice_reserve_locked(const std::optional<std::string>& voice) const;
  [[nodiscard]] Result<std::unique_ptr<BasicSession<M>>> session_at_locked(const Defaults& options,
                                                                           std::size_t budget) const;
  [[nodiscard]] Result<Primed> prime(const Voice& voice, bool guided) const;
  std::unique_ptr<BasicSession<M>> make_session(const Defaults& options, std::size_t budget, State state,
                                                std::optional<State> null_state) const;

  SynthParts<M> parts_;
  mutable std::shared_mutex registry_;
  std::map<std::string, Voice> voices_;  // std::string orders by unsigned bytes
  std::optional<tensor::Tensor> base_conditions_;
  mutable std::mutex primed_mutex_;
  mutable std::map<PrimedKey, Primed> primed_;
};

}  // namespace vtts::synth
