#include "loader/weights.hpp"

#include <array>
#include <utility>

namespace vtts::loader {
namespace {

// Training-only tensors of older checkpoints: the flow head's teacher
// weights and the codec quantizer's codebooks.
constexpr std::array<std::string_view, 3> dropped_fragments = {
    "flow.w_s_t",
    "quantizer.vq",
    "quantizer.logvar_proj",
};

// Applied in this order, each to the result of the one before.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> legacy_renames = {{
    {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight", "flow_lm.speaker_proj_weight"},
    {"flow_lm.condition_provider.conditioners.transcript_in_segment.", "flow_lm.conditioner."},
    {"flow_lm.backbone.", "flow_lm.transformer."},
    {"flow_lm.flow.", "flow_lm.flow_net."},
    {"mimi.model.", "mimi."},
}};

constexpr std::string_view excused_exact = "flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding";
constexpr std::array<std::string_view, 4> excused_prefixes = {
    "mimi.quantizer",
    "mimi.encoder",
    "speaker_mimi",
    "mimi.downsample.",
};

// Non-overlapping occurrences, scanning from the left.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace

std::optional<std::string> remap_key(std::string_view name) {
  for (std::string_view fragment : dropped_fragments)
    if (name.find(fragment) != std::string_view::npos) return std::nullopt;
  std::string out(name);
  for (const auto& [from, to] : legacy_renames)
    if (out.find(from) != std::string::npos) out = replace_all(out, from, to);
  return out;
}

bool is_unused_by_tts_model(std::string_view name) noexcept {
  if (name == excused_exact) return true;
  for (std::string_view prefix : excused_prefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

Result<tensor::WeightStore> load_weights(const std::filesystem::path& path) {
  const tensor::NameMap map = remap_key;
  // Only the exact lower-case extension selects GGUF; "MODEL.GGUF" is tried as safetensors.
  const bool is_gguf = path.filename().extension().native() == ".gguf";
  auto store = is_gguf ? tensor::WeightStore::open_gguf(path, map) : tensor::WeightStore::open_safetensors(path, map);
  return lift(std::move(store));
}

}  // namespace vtts::loader
