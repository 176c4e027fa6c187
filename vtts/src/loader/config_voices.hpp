#pragma once
// Baked-in voices: voices a checkpoint carries inside its weights. The
// configuration's `voices` list names each voice and the tensor holding its
// latents ([C, T] or [1, C, T]); the speaker projection turns those into the
// voice's embedding.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"
#include "tts_model/config.hpp"

namespace vtts::loader {

// (voice name, embedding [1, T, D]) for every entry of `config.voices`, in
// list order; nothing is read when the list is empty. `weights` is the
// checkpoint's store at its root, names already remapped. Messages name a
// voice as: baked-in voice "name". The first failing entry fails the whole
// call: InvalidData for a missing tensor or a shape other than [C, T] and
// [1, C, T], project_latents' errors as they come.
[[nodiscard]] Result<std::vector<std::pair<std::string, tensor::Tensor>>> load_config_voices(
    const tensor::WeightPath& weights, const tts_model::TTSConfig& config,
    const std::optional<tensor::Tensor>& speaker_proj);

}  // namespace vtts::loader
