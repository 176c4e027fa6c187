/*
 * Turns each configured voice's stored latents into an embedding. For every entry, in list order,
 * it looks up the tensor, reads it at its stored shape, brings it to [1, C, T], and projects it.
 * The first failure returns at once, so out never holds a partial list.
 */
#include "loader/config_voices.hpp"

#include <fmt/format.h>

#include "detail/quote.hpp"
#include "loader/voice_emb.hpp"

namespace vtts::loader {

Result<std::vector<std::pair<std::string, tensor::Tensor>>> load_config_voices(
    const tensor::WeightPath& weights, const tts_model::TTSConfig& config,
    const std::optional<tensor::Tensor>& speaker_proj) {
  std::vector<std::pair<std::string, tensor::Tensor>> out;
  for (const tts_model::VoiceConfig& voice : config.voices) {
    const std::string description = fmt::format("baked-in voice {}", detail::debug_quoted(voice.name));
    // The entry is looked up first so that a missing tensor fails with a message naming the voice;
    // its own shape is then passed to get, and the shape is checked below instead.
    const tensor::TensorEntry* entry = weights.entry(voice.prefix);
    if (entry == nullptr) {
      return std::unexpected(Error::invalid_data(
          fmt::format("{}: tensor `{}` not found in the weights", description, voice.prefix)));
    }
    auto read = lift(weights.get(voice.prefix, entry->shape));
    if (!read) return std::unexpected(std::move(read.error()));
    tensor::Tensor latents = std::move(*read);
    const tensor::Shape shape = latents.shape();
    // A [C, T] tensor gains a leading axis, so [32, 10] becomes [1, 32, 10]. Rank 3 with a first
    // axis other than 1, and any other rank, are refused.
    if (shape.rank() == 2) {
      auto reshaped = lift(latents.reshape(tensor::Shape{1, shape[0], shape[1]}));
      if (!reshaped) return std::unexpected(std::move(reshaped.error()));
      latents = std::move(*reshaped);
    } else if (shape.rank() != 3 || shape[0] != 1) {
      return std::unexpected(Error::invalid_data(fmt::format("{}: tensor `{}` has shape {}, expected [C, T] or [1, C, T]",
                                                             description, voice.prefix, shape.to_string())));
    }
    // The description is passed on so that project_latents' errors also name the voice.
    auto embedding = project_latents(latents, description, speaker_proj);
    if (!embedding) return std::unexpected(std::move(embedding.error()));
    out.emplace_back(voice.name, std::move(*embedding));
  }
  return out;
}

}  // namespace vtts::loader
