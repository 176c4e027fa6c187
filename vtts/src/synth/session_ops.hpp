#pragma once
// The text operations of a session: plan text into chunks that fit the
// session's budget and stream them, drain a stream into one buffer, speak
// ready token ids, show the token ids of a text.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "flow_lm/rng.hpp"
#include "plan.hpp"
#include "synth/basic_session.hpp"
#include "synth/generation_start.hpp"

namespace vtts::synth {

namespace detail {

inline Result<Pcm> drain(Result<SpeechStream> stream) {
  if (!stream) return std::unexpected(std::move(stream.error()));
  Pcm audio;
  while (std::optional<StreamItem> item = stream->next()) {
    // An error discards the audio collected so far (the stream joins its threads as it returns it).
    if (!*item) return std::unexpected(std::move(item->error()));
    audio.insert(audio.end(), (*item)->begin(), (*item)->end());
  }
  return audio;
}

inline Result<std::unique_ptr<flow_lm::Rng>> normal_rng(uint64_t seed, float temperature) {
  auto rng = flow_lm::NormalRng::create(seed, temperature);
  if (!rng) return std::unexpected(Error::from_tensor(std::move(rng.error())));
  return std::make_unique<flow_lm::NormalRng>(std::move(*rng));
}

}  // namespace detail

template <GenerationModel M>
Result<SpeechStream> BasicSession<M>::stream_with_rng(std::string_view text, std::unique_ptr<flow_lm::Rng> rng) const {
  const SessionParts<M>& s = parts_;
  const std::optional<std::size_t> limit = chunk_token_limit(s.seq_budget, s.prefix_len, s.frame_rate);
  const Tokenizer* tokenizer = ModelTraits<M>::tokenizer(*s.model);
  if (tokenizer == nullptr) {
    return std::unexpected(Error::unsupported(
        "this model was loaded without a tokenizer; pass one to SynthBuilder::tokenizer, or use the lower-level "
        "TTSModel API with pre-tokenized input"));
  }
  auto chunks = plan::chunks(*tokenizer, text, s.normalization, s.max_tokens, s.frame_rate);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  // Without a limit not even a one-token chunk fits: the chunks go on uncut and
  // the budget check refuses them.
  if (limit) {
    chunks = plan::fit_or_error(std::move(*chunks), *limit, *tokenizer, s.frame_rate);
    if (!chunks) return std::unexpected(std::move(chunks.error()));
  }
  return stream_chunks(std::move(*chunks), std::move(rng));
}

template <GenerationModel M>
Result<SpeechStream> BasicSession<M>::stream(std::string_view text) const {
  return stream_seeded(text, parts_.seed);
}

template <GenerationModel M>
Result<SpeechStream> BasicSession<M>::stream_seeded(std::string_view text, uint64_t seed) const {
  auto rng = detail::normal_rng(seed, parts_.temperature);
  if (!rng) return std::unexpected(std::move(rng.error()));
  return stream_with_rng(text, std::move(*rng));
}

template <GenerationModel M>
Result<Pcm> BasicSession<M>::say(std::string_view text) const {
  return detail::drain(stream(text));
}

template <GenerationModel M>
Result<Pcm> BasicSession<M>::say_seeded(std::string_view text, uint64_t seed) const {
  return detail::drain(stream_seeded(text, seed));
}

template <GenerationModel M>
Result<std::vector<uint32_t>> BasicSession<M>::tokenize(std::string_view text) const {
  return lift(ModelTraits<M>::tokenize(*parts_.model, text));
}

template <GenerationModel M>
Result<SpeechStream> BasicSession<M>::stream_tokens(std::vector<uint32_t> tokens, std::size_t extra_frames,
                                                    std::unique_ptr<flow_lm::Rng> rng) const {
  if (tokens.empty()) return std::unexpected(Error::invalid_argument("nothing to synthesize: no tokens"));
  plan::Chunk chunk;
  chunk.frame_budget = plan::frame_budget(tokens.size(), parts_.frame_rate);
  chunk.tokens = std::move(tokens);
  chunk.extra_frames = extra_frames;
  std::vector<plan::Chunk> chunks;
  chunks.push_back(std::move(chunk));
  return stream_chunks(std::move(chunks), std::move(rng));
}

}  // namespace vtts::synth
