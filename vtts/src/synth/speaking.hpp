#pragma once
// BasicSynth: the speaking front. Text is planned into chunks of at most 200
// tokens, a key/value budget is sized for the voice and the largest chunk
// (every chunk starts from the primed state, so the budget does not grow
// with the text), and a session primed for the voice starts the generation.
#include <algorithm>
#include <utility>

#include "base/numeric.hpp"
#include "plan.hpp"
#include "synth/basic_synth.hpp"
#include "synth/generation_start.hpp"
#include "synth/primed_cache.hpp"
#include "synth/session_ops.hpp"

namespace vtts::synth {

template <GenerationModel M>
Result<std::size_t> BasicSynth<M>::voice_reserve_locked(const std::optional<std::string>& voice) const {
  auto found = voice_for(voice ? std::optional<std::string_view>(*voice) : std::nullopt);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return voice_reserve_min;
  // The prompt length, sink included: counting only the frames would leave a
  // voice of 512 frames or more one position short on a model with a
  // speaker sink, and every chunk would fail its budget check.
  auto len = prompt_len((*found)->second->embedding);
  if (!len) return std::unexpected(std::move(len.error()));
  return std::max(*len, voice_reserve_min);
}

template <GenerationModel M>
Result<Session> BasicSynth<M>::session_default(const SpeechOptions& options) const {
  auto resolved = resolve(parts_.defaults, options);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::size_t m = std::min(resolved->max_tokens, chunk_tokens_cap);
  std::shared_lock lock(registry_);
  auto reserve = voice_reserve_locked(resolved->voice);
  if (!reserve) return std::unexpected(std::move(reserve.error()));
  const std::size_t budget = base::saturating_add(
      base::saturating_add(m, *reserve), plan::frame_budget(m, parts_.config.mimi.frame_rate));
  auto made = session_at_locked(*resolved, budget);
  if (!made) return std::unexpected(std::move(made.error()));
  return Session(std::move(*made));
}

template <GenerationModel M>
Result<Session> BasicSynth<M>::session(const SpeechOptions& options, std::size_t max_seq_len) const {
  auto resolved = resolve(parts_.defaults, options);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto made = session_at(*resolved, max_seq_len);
  if (!made) return std::unexpected(std::move(made.error()));
  return Session(std::move(*made));
}

template <GenerationModel M>
Result<SpeechStream> BasicSynth<M>::stream_with(std::string_view text, const SpeechOptions& options) const {
  auto resolved = resolve(parts_.defaults, options);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto rng = detail::normal_rng(resolved->seed, resolved->temperature);
  if (!rng) return std::unexpected(std::move(rng.error()));
  return stream_with_rng(text, options, std::move(*rng));
}

template <GenerationModel M>
Result<SpeechStream> BasicSynth<M>::stream_with_rng(std::string_view text, const SpeechOptions& options,
                                                    std::unique_ptr<flow_lm::Rng> rng) const {
  auto resolved = resolve(parts_.defaults, options);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const Tokenizer* tokenizer = Traits::tokenizer(*parts_.model);
  if (tokenizer == nullptr) {
    return std::unexpected(Error::unsupported(
        "this model was loaded without a tokenizer; pass one to SynthBuilder::tokenizer, or use the lower-level "
        "TTSModel API with pre-tokenized input"));
  }
  const double frame_rate = parts_.config.mimi.frame_rate;
  auto chunks = plan::chunks(*tokenizer, text, parts_.normalize, resolved->max_tokens, frame_rate);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  chunks = plan::fit_or_error(std::move(*chunks), chunk_tokens_cap, *tokenizer, frame_rate);
  if (!chunks) return std::unexpected(std::move(chunks.error()));

  std::unique_ptr<BasicSession<M>> session;
  {
    std::shared_lock lock(registry_);
    auto reserve = voice_reserve_locked(resolved->voice);
    if (!reserve) return std::unexpected(std::move(reserve.error()));
    std::size_t need = 0;
    for (const plan::Chunk& c : *chunks) need = std::max(need, chunk_need(c.tokens.size(), c.frame_budget, 0));
    auto made = session_at_locked(*resolved, base::saturating_add(*reserve, need));
    if (!made) return std::unexpected(std::move(made.error()));
    session = std::move(*made);
  }
  // The stream owns everything the generation needs; the session goes now.
  return session->stream_chunks(std::move(*chunks), std::move(rng));
}

template <GenerationModel M>
Result<SpeechStream> BasicSynth<M>::stream(std::string_view text) const {
  return stream_with(text, SpeechOptions{});
}

template <GenerationModel M>
Result<Pcm> BasicSynth<M>::say_with(std::string_view text, const SpeechOptions& options) const {
  return detail::drain(stream_with(text, options));
}

template <GenerationModel M>
Result<Pcm> BasicSynth<M>::say(std::string_view text) const {
  return say_with(text, SpeechOptions{});
}

}  // namespace vtts::synth
