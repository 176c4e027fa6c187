/*
 * Reads a TTS model configuration from JSON into TTSConfig and its nested records, and derives a
 * few values from the result. Each reader pairs a constant field table with a callback that the
 * JsonReader calls with a field's index in that table; the callback dispatches to the reader for
 * that member. Nested flow_lm, mimi, conditioner and fuser records are handed to readers in their
 * own namespaces. The parse_* functions wrap these readers for whole JSON text and return either
 * the struct or a json::Error. resolve_gelu and the two TTSConfig helpers derive the GELU variant
 * and a model extension string from the optional model_id.
 */
#include "tts_model/config.hpp"

#include <array>

#include <fmt/format.h>

#include "detail/json_reader.hpp"

namespace vtts::tts_model {
namespace {

using detail::FieldNeed;
using detail::JsonField;
using detail::JsonReader;
using detail::JsonStatus;

// Position in this table is the index passed to read_tts_config's callback, so inserting or
// reordering entries shifts every case there. The last entry, embeddings_ext, is reached through
// the switch's default branch.
constexpr std::array<JsonField, 16> kFields{{
    {"flow_lm", FieldNeed::Required},
    {"mimi", FieldNeed::Required},
    {"lsd_decode_steps", FieldNeed::Required},
    {"eos_threshold", FieldNeed::Required},
    {"model_id", FieldNeed::Optional},
    {"audio_prompt_min_duration", FieldNeed::Defaulted},
    {"audio_prompt_max_duration", FieldNeed::Defaulted},
    {"cfg_null_audio_empty", FieldNeed::Defaulted},
    {"cfg_null_text_empty", FieldNeed::Defaulted},
    {"prefix_sinks", FieldNeed::Defaulted},
    {"speaker_mimi", FieldNeed::Optional},
    {"conditioners", FieldNeed::Defaulted},
    {"fuser", FieldNeed::Optional},
    {"voices", FieldNeed::Defaulted},
    {"languages", FieldNeed::Defaulted},
    {"embeddings_ext", FieldNeed::Optional},
}};
constexpr std::array<JsonField, 2> kModelIdFields{{{"sig", FieldNeed::Required}, {"epoch", FieldNeed::Required}}};
constexpr std::array<JsonField, 1> kPrefixSinkFields{{{"dropped_token", FieldNeed::Defaulted}}};
constexpr std::array<JsonField, 2> kSpeakerMimiFields{{{"prefix", FieldNeed::Required}, {"mimi", FieldNeed::Required}}};
constexpr std::array<JsonField, 3> kVoiceFields{{
    {"name", FieldNeed::Required},
    {"conditions", FieldNeed::Defaulted},
    {"prefix", FieldNeed::Required},
}};

// The returned lambda captures the reader by reference, so it must not outlive r. It serves as the
// element reader for lists and maps of strings.
auto string_reader(JsonReader& r) {
  return [&r](std::string& s) { return r.read_string(s); };
}

// Builds a reader for a list whose elements are strings, used for the optional embeddings_ext
// list.
auto string_list_reader(JsonReader& r) {
  return [&r](std::vector<std::string>& v) { return r.read_list(v, string_reader(r)); };
}

JsonStatus read_model_id(JsonReader& r, ModelId& c) {
  // Index 0 is "sig"; any other index is "epoch", the only other entry in kModelIdFields.
  return r.read_record("struct ModelId", kModelIdFields, [&](std::size_t i) -> JsonStatus {
    return i == 0 ? r.read_string(c.sig) : r.read_u64(c.epoch);
  });
}

JsonStatus read_prefix_sink_config(JsonReader& r, PrefixSinkConfig& c) {
  // The index is ignored because the table holds a single field.
  return r.read_record("struct PrefixSinkConfig", kPrefixSinkFields,
                       [&](std::size_t) -> JsonStatus { return r.read_bool(c.dropped_token); });
}

JsonStatus read_speaker_mimi_config(JsonReader& r, SpeakerMimiConfig& c) {
  return r.read_record("struct SpeakerMimiConfig", kSpeakerMimiFields, [&](std::size_t i) -> JsonStatus {
    // Index 1 is a complete Mimi record, so it is delegated to the mimi module's reader.
    return i == 0 ? r.read_string(c.prefix) : mimi::read_mimi_config(r, c.mimi);
  });
}

JsonStatus read_voice_config(JsonReader& r, VoiceConfig& c) {
  return r.read_record("struct VoiceConfig", kVoiceFields, [&](std::size_t i) -> JsonStatus {
    // The default branch handles index 2, "prefix"; "conditions" is read as a map of strings.
    switch (i) {
      case 0: return r.read_string(c.name);
      case 1: return r.read_map(c.conditions, string_reader(r));
      default: return r.read_string(c.prefix);
    }
  });
}

}  // namespace

JsonStatus read_tts_config(JsonReader& r, TTSConfig& c) {
  return r.read_record("struct TTSConfig", kFields, [&](std::size_t i) -> JsonStatus {
    switch (i) {
      case 0: return flow_lm::read_flow_lm_config(r, c.flow_lm);
      case 1: return mimi::read_mimi_config(r, c.mimi);
      case 2: return r.read_u64(c.lsd_decode_steps);
      case 3: return r.read_f32(c.eos_threshold);
      // When present, model_id also drives resolve_gelu and model_ext below.
      case 4: return r.read_optional(c.model_id, [&r](ModelId& m) { return read_model_id(r, m); });
      case 5: return r.read_f32(c.audio_prompt_min_duration);
      case 6: return r.read_f32(c.audio_prompt_max_duration);
      case 7: return r.read_bool(c.cfg_null_audio_empty);
      case 8: return r.read_bool(c.cfg_null_text_empty);
      case 9:
        return r.read_map(c.prefix_sinks, [&r](PrefixSinkConfig& p) { return read_prefix_sink_config(r, p); });
      case 10:
        return r.read_optional(c.speaker_mimi, [&r](SpeakerMimiConfig& s) { return read_speaker_mimi_config(r, s); });
      case 11:
        return r.read_list(c.conditioners, [&r](conditioners::ConditionerConfig& cc) {
          return conditioners::read_conditioner_config(r, cc);
        });
      case 12:
        return r.read_optional(c.fuser, [&r](conditioners::FuserConfig& f) { return conditioners::read_fuser_config(r, f); });
      case 13: return r.read_list(c.voices, [&r](VoiceConfig& v) { return read_voice_config(r, v); });
      case 14: return r.read_list(c.languages, string_reader(r));
      default: return r.read_optional(c.embeddings_ext, string_list_reader(r));
    }
  });
}

// An explicit GELU choice always wins. Without one, a config that has model_id gets Erf and one
// without gets Tanh.
transformer::Gelu resolve_gelu(const TTSConfig& config, std::optional<transformer::Gelu> given) noexcept {
  if (given) return *given;
  return config.model_id ? transformer::Gelu::Erf : transformer::Gelu::Tanh;
}

// Copies mimi and overwrites only gelu, so the caller's config is unchanged. For example, an empty
// mimi.gelu with model_id set yields Erf.
mimi::MimiConfig TTSConfig::mimi_with_gelu(const TTSConfig& config, const mimi::MimiConfig& mimi) {
  mimi::MimiConfig out = mimi;
  out.gelu = resolve_gelu(config, mimi.gelu);
  return out;
}

std::optional<std::string> TTSConfig::model_ext(const TTSConfig& config) {
  // Returns no value when model_id is absent.
  if (!config.model_id) return std::nullopt;
  // For example, sig "abc" and epoch 3 give "abc@3".
  return fmt::format("{}@{}", config.model_id->sig, config.model_id->epoch);
}

std::expected<TTSConfig, json::Error> parse_tts_config(std::string_view json) {
  // Each entry point passes the whole text and the matching record reader to parse_json_text.
  return detail::parse_json_text<TTSConfig>(json, read_tts_config);
}
std::expected<ModelId, json::Error> parse_model_id(std::string_view json) {
  return detail::parse_json_text<ModelId>(json, read_model_id);
}
std::expected<PrefixSinkConfig, json::Error> parse_prefix_sink_config(std::string_view json) {
  return detail::parse_json_text<PrefixSinkConfig>(json, read_prefix_sink_config);
}
std::expected<SpeakerMimiConfig, json::Error> parse_speaker_mimi_config(std::string_view json) {
  return detail::parse_json_text<SpeakerMimiConfig>(json, read_speaker_mimi_config);
}
std::expected<VoiceConfig, json::Error> parse_voice_config(std::string_view json) {
  return detail::parse_json_text<VoiceConfig>(json, read_voice_config);
}

}  // namespace vtts::tts_model
