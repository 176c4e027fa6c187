/*
 * Defines BasicSynth's two registrations that make a voice from data rather than from a voice
 * file. add_voice_from_pcm cuts, checks and loudness-normalizes a recording and runs it through
 * the speaker encoder; add_voice_from_latents checks latent values and passes them through the
 * model's speaker projection. Both refuse first when the checkpoint has baked-in voices. Every
 * check and computation happens before register_voice, so a failure leaves the registry unchanged.
 */
#pragma once
// BasicSynth: voices the checkpoint does not ship, cloned from a recording
// through the speaker encoder or made from speaker-encoder latents.
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <vector>

#include "base/numeric.hpp"
#include "float_text.hpp"
#include "loader/voice_emb.hpp"
#include "synth/basic_synth.hpp"
#include "synth/synth_voices.hpp"
#include "synth/voice_cloning.hpp"
#include "utils.hpp"

namespace vtts::synth {

template <GenerationModel M>
Result<void> BasicSynth<M>::add_voice_from_pcm(std::string_view name, std::span<const float> pcm) {
  // The baked-in check comes before the encoder check, so such a checkpoint gets the baked-in
  // refusal whether or not it has an encoder.
  if (has_baked_in_voices()) return std::unexpected(detail::baked_in_refusal());
  if (!parts_.speaker_encoder) {
    return std::unexpected(Error::unsupported("this checkpoint has no speaker encoder, so it cannot clone voices"));
  }
  const uint32_t rate = voice_prompt_sample_rate();
  // Gives the number of leading samples to use, or an error for a recording that cannot serve as a
  // prompt; what follows works only on that prefix.
  auto kept = kept_prompt_samples(pcm.size(), parts_.config, rate);
  if (!kept) return std::unexpected(std::move(kept.error()));
  const std::span<const float> used = pcm.first(*kept);
  // The registry holds no voice with NaN or infinity: it would only turn
  // every later sample into NaN.
  if (const auto at = base::first_non_finite(used)) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("voice prompt has a non-finite value ({}) at sample {}", float_text(used[*at]), *at)));
  }
  // A copy is normalized, so the caller's samples are never changed.
  std::vector<float> prompt(used.begin(), used.end());
  if (auto loud = lift(utils::normalize_loudness(prompt, rate)); !loud) return loud;

  // Batch 1, one channel, the kept sample count; the silence below uses the same shape, so it has
  // the prompt's length.
  const tensor::Shape shape{1, 1, *kept};
  const tts_model::MimiEnc& encoder = *parts_.speaker_encoder;
  // Used for both the prompt and the silence; each step passes its error on, and the result is
  // made contiguous before it is stored.
  auto encode = [&](tensor::Result<tensor::Tensor> audio) -> Result<tensor::Tensor> {
    if (!audio) return lift(std::move(audio));
    auto embedding = lift(encoder.encode_audio(*audio));
    if (!embedding) return embedding;
    return lift(embedding->contiguous());
  };
  auto embedding = encode(tensor::Tensor::from_vec(std::move(prompt), shape));
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  // Guidance's null branch hears silence of the prompt's length.
  std::optional<tensor::Tensor> null_embedding;
  // Without audio for the null branch, null_embedding stays empty and guidance gets no separate
  // voice input.
  if (!parts_.config.cfg_null_audio_empty) {
    auto silence = encode(tensor::Tensor::zeros(shape));
    if (!silence) return std::unexpected(std::move(silence.error()));
    null_embedding = std::move(*silence);
  }
  register_voice(name, Voice{std::move(*embedding), std::move(null_embedding), std::nullopt});
  return {};
}

template <GenerationModel M>
Result<void> BasicSynth<M>::add_voice_from_latents(std::string_view name, std::span<const float> latents,
                                                   std::size_t channels, std::size_t frames) {
  if (has_baked_in_voices()) return std::unexpected(detail::baked_in_refusal());
  std::size_t expected = 0;
  // The multiply is checked, so a product past size_t is refused; channels 2 and frames 3 expect
  // exactly 6 values.
  if (__builtin_mul_overflow(channels, frames, &expected) || latents.size() != expected) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("latents have {} values, expected {} x {}", latents.size(), channels, frames)));
  }
  if (const auto at = base::first_non_finite(latents)) {
    return std::unexpected(Error::invalid_argument(fmt::format("latents have a non-finite value ({}) at channel {}, frame {}",
                                                               float_text(latents[*at]), *at / frames, *at % frames)));
  }
  auto tensor = lift(tensor::Tensor::from_span(latents, tensor::Shape{1, channels, frames}));
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  auto projected = loader::project_latents(*tensor, "the voice latents", Traits::speaker_proj(*parts_.model));
  if (!projected) return std::unexpected(std::move(projected.error()));
  auto embedding = lift(projected->contiguous());
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  register_voice(name, Voice{std::move(*embedding), std::nullopt, std::nullopt});
  return {};
}

}  // namespace vtts::synth
