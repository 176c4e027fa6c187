#pragma once
// A checkpoint's config.json: the model it belongs to, as plain records.
// Reading checks only the form of the text (syntax, key names, value types,
// required keys); the users of each value check what they need.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conditioners/config.hpp"
#include "flow_lm/config.hpp"
#include "json_error.hpp"
#include "mimi/config.hpp"

namespace vtts::detail {
class JsonReader;
}

namespace vtts::tts_model {

// Identity of the trained model.
struct ModelId {
  std::string sig;
  uint64_t epoch = 0;
};

// A learnt prefix of the model. With dropped_token the sink has a second
// tensor, fed in its place before an empty prompt and for the null text prompt.
struct PrefixSinkConfig {
  bool dropped_token = false;
};

// A separate codec encoder for voice prompts, under its own weight prefix.
struct SpeakerMimiConfig {
  std::string prefix;
  mimi::MimiConfig mimi;
};

// A voice defined by the checkpoint itself.
struct VoiceConfig {
  std::string name;
  // Conditioner name to the value chosen for it; a repeated name keeps the last.
  std::map<std::string, std::string> conditions;
  std::string prefix;  // the weight holding the voice's latents
};

// Fields in the key order of config.json.
struct TTSConfig {
  flow_lm::FlowLMConfig flow_lm;
  mimi::MimiConfig mimi;
  uint64_t lsd_decode_steps = 0;
  float eos_threshold = 0.0f;
  std::optional<ModelId> model_id;
  float audio_prompt_min_duration = 10.0f;  // seconds
  float audio_prompt_max_duration = 10.0f;  // seconds
  bool cfg_null_audio_empty = false;
  bool cfg_null_text_empty = false;
  // Ordered by name, so sinks are visited in byte order of their names.
  std::map<std::string, PrefixSinkConfig> prefix_sinks;
  std::optional<SpeakerMimiConfig> speaker_mimi;
  std::vector<conditioners::ConditionerConfig> conditioners;
  std::optional<conditioners::FuserConfig> fuser;
  std::vector<VoiceConfig> voices;
  std::vector<std::string> languages;
  // None: voice files are not tested for a tag; an empty list refuses every tagged file.
  std::optional<std::vector<std::string>> embeddings_ext;

  // `mimi` (this configuration's own, or speaker_mimi's) with its GELU
  // resolved: a given one stays; none becomes "erf" with a model_id and
  // "tanh" without.
  static mimi::MimiConfig mimi_with_gelu(const TTSConfig& config, const mimi::MimiConfig& mimi);
  // "{sig}@{epoch}" ("abc@3"); none without a model_id.
  static std::optional<std::string> model_ext(const TTSConfig& config);
};

// The GELU of a layer stack whose section gives `given`: that one, else "erf"
// with a model_id and "tanh" without.
transformer::Gelu resolve_gelu(const TTSConfig& config, std::optional<transformer::Gelu> given) noexcept;

// The whole text of config.json: exactly one JSON value with only white space around it.
[[nodiscard]] std::expected<TTSConfig, json::Error> parse_tts_config(std::string_view json);
[[nodiscard]] std::expected<ModelId, json::Error> parse_model_id(std::string_view json);
[[nodiscard]] std::expected<PrefixSinkConfig, json::Error> parse_prefix_sink_config(std::string_view json);
[[nodiscard]] std::expected<SpeakerMimiConfig, json::Error> parse_speaker_mimi_config(std::string_view json);
[[nodiscard]] std::expected<VoiceConfig, json::Error> parse_voice_config(std::string_view json);

[[nodiscard]] std::expected<void, json::Error> read_tts_config(detail::JsonReader& r, TTSConfig& out);

}  // namespace vtts::tts_model
