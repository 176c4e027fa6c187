/*
 * Reads the optional speaker projection weight, with the latent width taken from the speaker codec
 * when the configuration has one and from the main codec otherwise.
 */
#include "loader/speaker_proj.hpp"

namespace vtts::loader {

uint64_t speaker_latent_dim(const tts_model::TTSConfig& config) noexcept {
  const mimi::MimiConfig& codec = config.speaker_mimi ? config.speaker_mimi->mimi : config.mimi;
  return codec.inner_dim.value_or(codec.dimension);
}

Result<std::optional<tensor::Tensor>> load_speaker_proj(const tensor::WeightPath& weights,
                                                        const tts_model::TTSConfig& config) {
  // A missing weight is a success holding nothing.
  if (!weights.contains(speaker_proj_name)) return std::optional<tensor::Tensor>{};
  auto w = weights.get(speaker_proj_name, tensor::Shape{config.flow_lm.d_model, speaker_latent_dim(config)});
  if (!w) return std::unexpected(Error::from_tensor(std::move(w.error())));
  return std::optional<tensor::Tensor>{std::move(*w)};
}

}  // namespace vtts::loader
