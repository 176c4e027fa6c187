#pragma once
// Opening a checkpoint's weights file for the model loaders, with the names
// of older checkpoints mapped to the current ones on the way in.
//
// Older files call the backbone "flow_lm.backbone", the flow head
// "flow_lm.flow", the text conditioner
// "flow_lm.condition_provider.conditioners.transcript_in_segment" and nest the
// codec one level deeper ("mimi.model."); they also carry training-only
// tensors that no loader reads. The index only ever holds current names.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "tensor/weight_store.hpp"

namespace vtts::loader {

// The name to index a stored tensor under, or nothing to leave it out: names
// holding "flow.w_s_t", "quantizer.vq" or "quantizer.logvar_proj" are left
// out; every other one goes through the legacy renames in order, each
// replacing every occurrence ("mimi.model.decoder.x" -> "mimi.decoder.x").
std::optional<std::string> remap_key(std::string_view name);

// True for the tensors the speech model may leave unread: the codec's encoder
// side and quantizer, a separate speaker codec and the speaker conditioner's
// learnt padding. Compared on remapped names.
bool is_unused_by_tts_model(std::string_view name) noexcept;

// The weights file as a store on the CPU, names passed through remap_key: a
// file whose extension is exactly "gguf" is read as GGUF (tensor data read on
// demand), anything else as safetensors (memory-mapped). Failures of the
// tensor library are converted (Io when an I/O error lies inside).
[[nodiscard]] Result<tensor::WeightStore> load_weights(const std::filesystem::path& path);

}  // namespace vtts::loader
