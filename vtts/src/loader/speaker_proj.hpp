#pragma once
// The model's optional speaker projection: voice latents (codec channels) to
// the flow model's width.
#include <optional>

#include "error.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"
#include "tts_model/config.hpp"

namespace vtts::loader {

// The name of the projection's weight under a checkpoint's root.
inline constexpr std::string_view speaker_proj_name = "flow_lm.speaker_proj_weight";

// The width of the voice latents the speaker projection takes: the speaker
// codec's (speaker_mimi's codec when present, else mimi's) inner_dim, else
// its dimension.
uint64_t speaker_latent_dim(const tts_model::TTSConfig& config) noexcept;

// Nothing when `weights` holds no "flow_lm.speaker_proj_weight"; else that
// tensor, read with shape (d_model, speaker_latent_dim).
[[nodiscard]] Result<std::optional<tensor::Tensor>> load_speaker_proj(const tensor::WeightPath& weights,
                                                                      const tts_model::TTSConfig& config);

}  // namespace vtts::loader
