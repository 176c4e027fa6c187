#pragma once
// Voice embedding files: one safetensors file holding a voice embedding `emb`
// ([1, T, D] or [T, D]) or voice latents `speaker_wavs` ([1, C, T] or [C, T])
// that the model's speaker projection turns into one. Optional metadata
// `model_ext` names the model variant the voice was made for.
//
// The files come from third parties: they are read through the weight store,
// which checks every header length, offset, shape and dtype against the file.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"

namespace vtts::loader {

// The longest header read_safetensors_header accepts (100 MiB).
inline constexpr uint64_t safetensors_header_max_bytes = 104'857'600;

// The voice embedding [B, T, D] of the file at `path`, named "voice file
// {path}" in messages. With `accepted_ext` (the configuration's
// embeddings_ext, also an empty one) the file's `model_ext` metadata must be
// one of them; `speaker_proj` ([D, C]) turns latents into an embedding.
[[nodiscard]] Result<tensor::Tensor> load_voice_emb(const std::filesystem::path& path,
                                                    const std::optional<std::vector<std::string>>& accepted_ext,
                                                    const std::optional<tensor::Tensor>& speaker_proj);

// The voice embedding of an opened file: steps of load_voice_emb after the
// open and before the metadata check. `description` names the source.
[[nodiscard]] Result<tensor::Tensor> voice_emb_from_store(const tensor::WeightStore& store,
                                                          std::string_view description,
                                                          const std::optional<tensor::Tensor>& speaker_proj);

// Latents [B, C, T] to an embedding [B, T, D] through `speaker_proj` [D, C].
// `description` names the latents' source in messages ("voice file x").
[[nodiscard]] Result<tensor::Tensor> project_latents(const tensor::Tensor& latents, std::string_view description,
                                                     const std::optional<tensor::Tensor>& speaker_proj);

// Succeeds when the header's __metadata__.model_ext is absent or not a string,
// or equals one of `accepted` byte for byte.
[[nodiscard]] Result<void> check_model_ext(std::span<const std::byte> header, std::string_view description,
                                           std::span<const std::string> accepted);

// The header bytes (after the 8-byte length) of a safetensors file; lengths
// above safetensors_header_max_bytes are refused before anything is allocated.
[[nodiscard]] Result<std::vector<std::byte>> read_safetensors_header(const std::filesystem::path& path);

// The header inside the bytes of a whole safetensors file (no size limit).
[[nodiscard]] Result<std::span<const std::byte>> safetensors_header_from_bytes(std::span<const std::byte> bytes,
                                                                               std::string_view description);

}  // namespace vtts::loader
