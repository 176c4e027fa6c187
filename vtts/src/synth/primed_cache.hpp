/*
 * Builds sessions for BasicSynth by looking up the requested voice, priming it or reusing a cached
 * primed state, growing a copy to the session's budget and packing it with the resolved options
 * into a BasicSession. session_at takes the voice registry's shared lock and hands over to
 * session_at_locked, which either primes an unprompted state at the full budget (no voice) or goes
 * through primed_, keyed by voice name and guidance. Priming runs outside primed_mutex_, and only
 * lookups, inserts and evictions take it. A guided session gets a second, null-branch state
 * alongside the conditional one.
 */
#pragma once
// BasicSynth: session creation from the cache of voice-primed states.
//
// Priming runs the voice prompt through the backbone: the costly part of
// starting to speak, and the same every time for a voice, a guidance mode
// and the conditions. The cache keeps the primed states (key/value room for
// the prompt alone) and every session gets its own copy widened to its
// budget by grow, so a cached state is never written.
#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "synth/basic_synth.hpp"
#include "synth/session_of.hpp"

namespace vtts::synth {

template <GenerationModel M>
Result<std::size_t> BasicSynth<M>::prompt_len(const tensor::Tensor& embedding) const {
  if (embedding.rank() < 2) {
    return std::unexpected(Error::from_tensor(tensor::Error::msg(fmt::format(
        "a voice embedding of shape {} has no frame dimension (dimension 1)", embedding.shape().to_string()))));
  }
  // Positions the prompt fills: its frames, plus one when the model has a speaker sink, e.g. 125
  // frames with a sink gives 126.
  return embedding.dim(1) + (Traits::has_speaker_sink(*parts_.model) ? 1 : 0);
}

template <GenerationModel M>
Result<typename BasicSynth<M>::State> BasicSynth<M>::unprompted_state(std::size_t budget) const {
  auto state = lift(Traits::init_flow_lm_state(*parts_.model, 1, budget));
  if (!state) return state;
  // The state is discarded if the no-voice prompt fails, so callers never get a half-prompted
  // state.
  if (auto r = lift(Traits::prompt_no_voice(*parts_.model, *state)); !r) return std::unexpected(std::move(r.error()));
  return state;
}

template <GenerationModel M>
void BasicSynth<M>::forget_primed(std::string_view name) const {
  // Entries are moved out under the lock and destroyed when this vector goes out of scope, after
  // the lock's scope has ended.
  std::vector<Primed> removed;
  {
    std::lock_guard lock(primed_mutex_);
    // Matches on the name alone, so both the guided and the unguided entry of a voice are dropped.
    for (auto it = primed_.begin(); it != primed_.end();) {
      if (it->first.first == name) {
        removed.push_back(std::move(it->second));
        it = primed_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The states are released here, outside the lock.
}

template <GenerationModel M>
std::size_t BasicSynth<M>::primed_count() const {
  std::lock_guard lock(primed_mutex_);
  return primed_.size();
}

template <GenerationModel M>
Result<Primed> BasicSynth<M>::prime(const Voice& voice, bool guided) const {
  const M& model = *parts_.model;
  const tts_model::TTSConfig& config = parts_.config;
  // Refused before any priming: the conditional branch would be thrown away.
  if (guided && !config.cfg_null_audio_empty && !voice.null_embedding) {
    if (has_baked_in_voices()) {
      return std::unexpected(Error::unsupported(
          "this checkpoint has baked-in voices, which do not support CFG: disable it (cfg_coef of 1.0 or unset)"));
    }
    return std::unexpected(Error::unsupported(
        "this model conditions its CFG null branch on silence (cfg_null_audio_empty=false), which needs the voice's "
        "source audio. Register the voice with add_voice_from_pcm instead of a precomputed embedding, or disable "
        "CFG."));
  }
  // A voice's own conditions win over the synth's base conditions, and both branches get the same
  // ones.
  const std::optional<tensor::Tensor>& conditions = voice.conditions ? voice.conditions : base_conditions_;

  auto len = prompt_len(voice.embedding);
  if (!len) return std::unexpected(std::move(len.error()));
  // Sized to the prompt alone, so the cached state holds no room beyond it; grow adds the
  // session's room later.
  auto state = lift(Traits::init_flow_lm_state(model, 1, *len));
  if (!state) return std::unexpected(std::move(state.error()));
  state->conditions = conditions;
  if (auto r = lift(Traits::prompt_audio(model, *state, voice.embedding)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  Primed primed{std::move(*state), std::nullopt};
  if (!guided) return primed;

  std::size_t null_len = *len;
  // With cfg_null_audio_empty the null branch is prompted with no voice in a state the size of the
  // voice prompt. Otherwise it is prompted with the voice's null embedding at that embedding's own
  // length.
  const bool from_null_embedding = !config.cfg_null_audio_empty && voice.null_embedding;
  if (from_null_embedding) {
    auto n = prompt_len(*voice.null_embedding);
    if (!n) return std::unexpected(std::move(n.error()));
    null_len = *n;
  }
  auto null_state = lift(Traits::init_flow_lm_state(model, 1, null_len));
  if (!null_state) return std::unexpected(std::move(null_state.error()));
  null_state->conditions = conditions;
  auto prompted = from_null_embedding ? lift(Traits::prompt_audio(model, *null_state, *voice.null_embedding))
                                      : lift(Traits::prompt_no_voice(model, *null_state));
  if (!prompted) return std::unexpected(std::move(prompted.error()));
  primed.null_state = std::move(*null_state);
  return primed;
}

template <GenerationModel M>
std::unique_ptr<BasicSession<M>> BasicSynth<M>::make_session(const Defaults& options, std::size_t budget, State state,
                                                             std::optional<State> null_state) const {
  SessionParts<M> p{.model = parts_.model, .primed = std::move(state)};
  // Only guided sessions pass a null state, and guided means cfg_coef has a value, so the
  // dereference follows from that.
  if (null_state) p.null_branch = NullBranch<State>{*options.cfg_coef, std::move(*null_state)};
  p.modules = options.modules;
  p.normalization = parts_.normalize;
  p.frame_rate = parts_.config.mimi.frame_rate;
  p.seed = options.seed;
  p.max_tokens = options.max_tokens;
  p.seq_budget = budget;
  // Taken from the primed state so chunk limits count the room the voice prompt already uses.
  p.prefix_len = tts_model::filled_positions(p.primed);
  p.temperature = options.temperature;
  p.inline_decode = parts_.inline_decode;
  return std::make_unique<BasicSession<M>>(std::move(p));
}

template <GenerationModel M>
Result<std::unique_ptr<BasicSession<M>>> BasicSynth<M>::session_at(const Defaults& options, std::size_t budget) const {
  // The shared lock keeps the voice registry fixed while the voice is found and primed;
  // session_at_locked relies on the caller holding it.
  std::shared_lock lock(registry_);
  return session_at_locked(options, budget);
}

template <GenerationModel M>
Result<std::unique_ptr<BasicSession<M>>> BasicSynth<M>::session_at_locked(const Defaults& options,
                                                                          std::size_t budget) const {
  const bool guided = options.cfg_coef.has_value();
  auto found = voice_for(options.voice ? std::optional<std::string_view>(*options.voice) : std::nullopt);
  if (!found) return std::unexpected(std::move(found.error()));

  // An empty optional means no voice was asked for and none is resolved, which is not an error.
  if (!*found) {
    // No voice at all: primed at the full budget, never cached.
    auto state = unprompted_state(budget);
    if (!state) return std::unexpected(std::move(state.error()));
    state->conditions = base_conditions_;
    std::optional<State> null_state;
    if (guided) {
      auto made = unprompted_state(budget);
      if (!made) return std::unexpected(std::move(made.error()));
      made->conditions = base_conditions_;
      null_state = std::move(*made);
    }
    return make_session(options, budget, std::move(*state), std::move(null_state));
  }

  const auto [name, voice] = **found;
  auto len = prompt_len(voice->embedding);
  if (!len) return std::unexpected(std::move(len.error()));
  // At least one position must remain beyond the prompt, e.g. a prompt of 126 with a budget of 126
  // is refused.
  if (*len >= budget) return std::unexpected(Error(Error::VoicePromptTooLong{*len, budget}));

  PrimedKey key{std::string(name), guided};
  std::optional<Primed> entry;
  {
    std::lock_guard cache(primed_mutex_);
    if (auto it = primed_.find(key); it != primed_.end()) entry = it->second;  // shallow copies
  }
  // Two callers that miss at once both prime; the later insert_or_assign replaces the earlier
  // entry.
  if (!entry) {
    auto primed = prime(*voice, guided);
    if (!primed) return std::unexpected(std::move(primed.error()));
    entry = *primed;
    std::map<PrimedKey, Primed> cleared;
    {
      std::lock_guard cache(primed_mutex_);
      // A full cache is emptied whole rather than evicting one entry. The old entries are
      // destroyed when cleared leaves its scope, after the lock is released.
      if (primed_.size() >= primed_cache_max) cleared.swap(primed_);
      primed_.insert_or_assign(std::move(key), std::move(*primed));
    }
  }

  auto state = grow(entry->state, budget);
  if (!state) return std::unexpected(std::move(state.error()));
  std::optional<State> null_state;
  if (guided) {
    // Guards against a guided key whose entry lacks the null branch, which prime always fills when
    // guided.
    if (!entry->null_state) {
      return std::unexpected(
          Error::from_tensor(tensor::Error::msg("internal: a primed entry keyed with guidance has no null branch")));
    }
    auto grown = grow(*entry->null_state, budget);
    if (!grown) return std::unexpected(std::move(grown.error()));
    null_state = std::move(*grown);
  }
  return make_session(options, budget, std::move(*state), std::move(null_state));
}

}  // namespace vtts::synth
