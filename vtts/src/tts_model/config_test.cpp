/*
 * Tests the config.json readers: parse_tts_config and the flow_lm, mimi and conditioner section
 * parsers. Most tests build a complete file from the fixed sections kFlowLm and kMimi plus the
 * four required top-level keys. They then change or append members and check either the fields
 * read or the reader's exact message. Messages are compared as whole strings, so rewording a
 * reader's message breaks rows here.
 */
#include "tts_model/config.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vtts::tts_model {
namespace {

using conditioners::ConditionerConfig;
using flow_lm::FlowType;
using transformer::Gelu;

// Holds only the ten required flow_lm keys and ends in `"ldim": 8}`. EnumerationsInBothForms
// inserts before that final brace, and SectionValuesAndTheirMessages finds and replaces that exact
// text, so reordering or respacing it breaks both.
constexpr std::string_view kFlowLm =
    R"({"d_model": 64, "num_heads": 4, "num_layers": 2, "dim_feedforward": 128, "max_period": 10000,
        "n_bins": 100, "lut_dim": 32, "flow_dim": 48, "flow_depth": 2, "ldim": 8})";
// Leaves out downsample_channel_wise, decoder_dimension, inner_dim and gelu, which
// RequiredKeysOnlyGiveTheDefaults expects absent; ReadsEveryOptionalKey also uses it as the
// speaker_mimi codec.
constexpr std::string_view kMimi =
    R"({"channels": 1, "sample_rate": 24000, "frame_rate": 12.5, "dimension": 32, "quantizer_dimension": 16,
        "quantizer_output_dimension": 32, "n_filters": 4, "n_residual_layers": 1, "ratios": [8, 6, 5, 4],
        "kernel_size": 7, "last_kernel_size": 3, "residual_kernel_size": 3, "dilation_base": 2, "compress": 2,
        "transformer_d_model": 32, "transformer_num_heads": 2, "transformer_num_layers": 1,
        "transformer_layer_scale": 0.01, "transformer_context": 250, "transformer_max_period": 10000,
        "transformer_dim_feedforward": 64})";

// A complete configuration with `extra` members appended.
std::string config_with(std::string_view extra) {
  // Doubled braces are fmt's literal braces. The comma is written only before a non-empty extra,
  // so config_with("") stays valid JSON, and config_with(R"("x": 1)") ends `"eos_threshold": -4,
  // "x": 1}`.
  return fmt::format(R"({{"flow_lm": {}, "mimi": {}, "lsd_decode_steps": 4, "eos_threshold": -4{}{}}})", kFlowLm,
                     kMimi, extra.empty() ? "" : ", ", extra);
}

// On a failed read this records the failure with the reader's message and place. It then returns a
// default TTSConfig, so the caller's later checks fail against defaults instead of dereferencing
// an empty result.
TTSConfig parse_ok(std::string_view text) {
  auto c = parse_tts_config(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  return c ? *c : TTSConfig{};
}

// With only flow_lm, mimi, lsd_decode_steps and eos_threshold given, every other member keeps its
// in-class default. The integers 10000 and -4 still read into their float fields.
TEST(TTSConfig, RequiredKeysOnlyGiveTheDefaults) {
  const TTSConfig c = parse_ok(config_with(""));
  EXPECT_EQ(c.flow_lm.d_model, 64u);
  EXPECT_EQ(c.flow_lm.ldim, 8u);
  EXPECT_EQ(c.flow_lm.max_period, 10000.0f);
  EXPECT_EQ(c.mimi.ratios, (std::vector<uint64_t>{8, 6, 5, 4}));
  EXPECT_EQ(c.mimi.frame_rate, 12.5);
  EXPECT_EQ(c.lsd_decode_steps, 4u);
  EXPECT_EQ(c.eos_threshold, -4.0f);
  EXPECT_EQ(c.audio_prompt_min_duration, 10.0f);
  EXPECT_EQ(c.audio_prompt_max_duration, 10.0f);
  EXPECT_FALSE(c.cfg_null_audio_empty);
  EXPECT_FALSE(c.cfg_null_text_empty);
  EXPECT_TRUE(c.prefix_sinks.empty());
  EXPECT_TRUE(c.conditioners.empty());
  EXPECT_TRUE(c.voices.empty());
  EXPECT_TRUE(c.languages.empty());
  EXPECT_FALSE(c.model_id);
  EXPECT_FALSE(c.speaker_mimi);
  EXPECT_FALSE(c.fuser);
  EXPECT_FALSE(c.embeddings_ext);
  // Section defaults.
  EXPECT_FALSE(c.flow_lm.gelu);
  EXPECT_EQ(c.flow_lm.time_rms_norm, mlp::TimeRmsNorm::RmsVar);
  EXPECT_EQ(c.flow_lm.flow_type, FlowType::Lsd);
  EXPECT_FALSE(c.flow_lm.z_dim);
  EXPECT_FALSE(c.flow_lm.attn_dim);
  EXPECT_FALSE(c.flow_lm.num_kv_heads);
  EXPECT_FALSE(c.mimi.downsample_channel_wise);
  EXPECT_FALSE(c.mimi.decoder_dimension);
  EXPECT_FALSE(c.mimi.inner_dim);
  EXPECT_FALSE(c.mimi.gelu);
}

// Sets every optional top-level key in one file. The second conditioner writes its tag last,
// prefix_sinks lists transcript_in_segment first, and the voice repeats num_speakers.
TEST(TTSConfig, ReadsEveryOptionalKey) {
  const TTSConfig c = parse_ok(config_with(R"(
      "model_id": {"sig": "abc", "epoch": 3}, "audio_prompt_min_duration": 2, "audio_prompt_max_duration": 12.5,
      "cfg_null_audio_empty": true, "cfg_null_text_empty": true,
      "prefix_sinks": {"transcript_in_segment": {}, "speaker_wavs": {"dropped_token": true}},
      "speaker_mimi": {"prefix": "enc", "mimi": )" + std::string(kMimi) + R"(},
      "conditioners": [{"type": "lut", "name": "num_speakers",
                        "lut": {"n_bins": 4, "dim": 8, "tokenizer": "noop", "possible_values": ["1", "2"]}},
                       {"name": "padding_bonus", "continuous": {"scale_factor": 2, "dim": 16}, "type": "continuous"}],
      "fuser": {"sum": ["num_speakers", "padding_bonus"]},
      "voices": [{"name": "alba", "prefix": "voices.alba", "conditions": {"num_speakers": "1", "num_speakers": "2"}}],
      "languages": ["en", "fr"], "embeddings_ext": [])"));
  ASSERT_TRUE(c.model_id);
  EXPECT_EQ(c.model_id->sig, "abc");
  EXPECT_EQ(c.audio_prompt_min_duration, 2.0f);
  EXPECT_EQ(c.audio_prompt_max_duration, 12.5f);
  EXPECT_TRUE(c.cfg_null_audio_empty && c.cfg_null_text_empty);
  // Visited in byte order of the names, whatever the file's order.
  ASSERT_EQ(c.prefix_sinks.size(), 2u);
  // "speaker_wavs" precedes "transcript_in_segment" because 's' sorts before 't', so it is begin()
  // though written second.
  EXPECT_EQ(c.prefix_sinks.begin()->first, "speaker_wavs");
  EXPECT_TRUE(c.prefix_sinks.begin()->second.dropped_token);
  EXPECT_FALSE(c.prefix_sinks.at("transcript_in_segment").dropped_token);
  ASSERT_TRUE(c.speaker_mimi);
  EXPECT_EQ(c.speaker_mimi->prefix, "enc");
  ASSERT_EQ(c.conditioners.size(), 2u);
  // The tag "lut" selects the Lut alternative of the variant; get_if would give null for the other
  // alternative.
  const auto* lut = std::get_if<ConditionerConfig::Lut>(&c.conditioners[0].value);
  ASSERT_NE(lut, nullptr);
  EXPECT_EQ(lut->name, "num_speakers");
  EXPECT_EQ(lut->lut.possible_values, (std::vector<std::string>{"1", "2"}));
  const auto* cont = std::get_if<ConditionerConfig::Continuous>(&c.conditioners[1].value);
  ASSERT_NE(cont, nullptr);
  EXPECT_EQ(c.conditioners[1].name(), "padding_bonus");
  EXPECT_EQ(cont->continuous.scale_factor, 2.0f);
  EXPECT_EQ(cont->continuous.max_period, 10000.0f);
  ASSERT_TRUE(c.fuser);
  EXPECT_EQ(c.fuser->sum.size(), 2u);
  ASSERT_EQ(c.voices.size(), 1u);
  EXPECT_EQ(c.voices[0].conditions.at("num_speakers"), "2");  // a repeated map key keeps the last
  EXPECT_EQ(c.languages, (std::vector<std::string>{"en", "fr"}));
  ASSERT_TRUE(c.embeddings_ext);
  // An empty list is kept as present, unlike an absent key, so every tagged voice file would be
  // refused.
  EXPECT_TRUE(c.embeddings_ext->empty());
}

// Each enumeration reads from a bare string or from a one-key map whose value is null, with white
// space allowed inside the map; a null gelu reads as absent.
TEST(TTSConfig, EnumerationsInBothForms) {
  struct Case {
    std::string_view extra;
    FlowType flow_type;
    mlp::TimeRmsNorm norm;
    std::optional<Gelu> gelu;
  };
  const Case cases[] = {
      {R"("flow_type": "drifting")", FlowType::Drifting, mlp::TimeRmsNorm::RmsVar, std::nullopt},
      {R"("flow_type": {"pointwise": null}, "gelu": "erf")", FlowType::Pointwise, mlp::TimeRmsNorm::RmsVar, Gelu::Erf},
      {R"("flow_type": { "lsd" : null }, "time_rms_norm": {"rms": null})", FlowType::Lsd, mlp::TimeRmsNorm::Rms,
       std::nullopt},
      {R"("time_rms_norm": "rms", "gelu": {"tanh": null})", FlowType::Lsd, mlp::TimeRmsNorm::Rms, Gelu::Tanh},
      {R"("gelu": null)", FlowType::Lsd, mlp::TimeRmsNorm::RmsVar, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.extra);
    std::string flow(kFlowLm);
    // flow.size() - 1 is the index of kFlowLm's closing brace, so the row lands after "ldim": 8
    // behind a separating comma.
    flow.insert(flow.size() - 1, std::string(", ") + std::string(k.extra));
    auto c = flow_lm::parse_flow_lm_config(flow);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->flow_type, k.flow_type);
    EXPECT_EQ(c->time_rms_norm, k.norm);
    EXPECT_EQ(c->gelu, k.gelu);
  }
  EXPECT_EQ(flow_lm::parse_flow_type(R"("pointwise")"), FlowType::Pointwise);
  EXPECT_EQ(flow_lm::to_string(FlowType::Drifting), "drifting");
}

// Each row: the members appended to a complete configuration, and the whole message.
TEST(TTSConfig, RefusesWithTheReadersMessage) {
  struct Case {
    std::string_view extra;
    std::string_view message;
  };
  // The first row repeats a key config_with already holds. Null is refused for languages and
  // cfg_null_text_empty even though both may be left out, unlike flow_lm's gelu and z_dim. A
  // wrong-case conditioner tag fails before the missing name is noticed.
  const Case cases[] = {
      {R"("lsd_decode_steps": 8)", "duplicate field `lsd_decode_steps`"},
      {R"("model_id": {"sig": "a", "epoch": 1, "epoch": 2})", "duplicate field `epoch`"},
      {R"("model_id": {"sig": "a"})", "missing field `epoch`"},
      {R"("languages": null)", "invalid type: null, expected a sequence"},
      {R"("cfg_null_text_empty": null)", "invalid type: null, expected a boolean"},
      {R"("cfg_null_text_empty": 1)", "invalid type: integer `1`, expected a boolean"},
      {R"("audio_prompt_min_duration": "10")", "invalid type: string \"10\", expected f32"},
      {R"("languages": ["en", 3])", "invalid type: integer `3`, expected a string"},
      {R"("prefix_sinks": [])", "invalid type: sequence, expected a map"},
      {R"("voices": [{"name": "a"}])", "missing field `prefix`"},
      {R"("speaker_mimi": "mimi")", "invalid type: string \"mimi\", expected struct SpeakerMimiConfig"},
      {R"("fuser": {"sum": "a"})", "invalid type: string \"a\", expected a sequence"},
      {R"("fuser": 3)", "invalid type: integer `3`, expected struct FuserConfig"},
      {R"("conditioners": [{"type": "lut", "name": "n"}])", "missing field `lut`"},
      {R"("conditioners": [{"type": 1, "name": "n"}])", "invalid type: integer `1`, expected variant identifier"},
      {R"("conditioners": [{"name": "n"}])", "missing field `type`"},
      {R"("conditioners": [{"type": "Lut"}])", "unknown variant `Lut`, expected `lut` or `continuous`"},
      {R"("conditioners": [{"type": "lut", "type": "lut"}])", "duplicate field `type`"},
      {R"("conditioners": [{"type": "lut"}])", "missing field `name`"},
      {R"("conditioners": [{"type": "continuous", "name": "a", "name": "b"}])", "duplicate field `name`"},
      {R"("conditioners": ["lut"])", "invalid type: string \"lut\", expected internally tagged enum ConditionerConfig"},
      {R"("conditioners": [{"type": "continuous", "name": "a", "continuous": {"dim": 4}}])",
       "missing field `scale_factor`"},
      {R"("conditioners": [{"type": "lut", "name": "a", "lut": {"n_bins": 1, "dim": 4}}])",
       "missing field `tokenizer`"},
  };
  // Only the message is compared; the place it carries is left out of this check.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.extra);
    auto c = parse_tts_config(config_with(k.extra));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, k.message) << c.error().to_string();
  }
}

TEST(TTSConfig, SectionValuesAndTheirMessages) {
  struct Case {
    std::string_view member;  // replaces the section's last key (ldim)
    std::string_view message;  // empty: reads
  };
  // A u64 field reports anything written with a fraction or exponent, -0 and 2^64 as floating
  // point, and -1 as an invalid integer value. The largest u64, 18446744073709551615, reads.
  // Unknown keys such as "x" are skipped even when repeated. A map-form enumeration takes exactly
  // one key. 1e400, beyond the double range, gives "number out of range".
  const Case cases[] = {
      {R"("ldim": 8.0)", "invalid type: floating point `8.0`, expected u64"},
      {R"("ldim": 8e0)", "invalid type: floating point `8.0`, expected u64"},
      {R"("ldim": -1)", "invalid value: integer `-1`, expected u64"},
      {R"("ldim": -0)", "invalid type: floating point `-0.0`, expected u64"},
      {R"("ldim": 18446744073709551616)", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"("ldim": 18446744073709551615)", ""},
      {R"("ldim": "8")", "invalid type: string \"8\", expected u64"},
      {R"("ldim": null)", "invalid type: null, expected u64"},
      {R"("ldim": {})", "invalid type: map, expected u64"},
      {R"("ldim": 8, "ldim": 8)", "duplicate field `ldim`"},
      {R"("ldim": 8, "x": 1, "x": [1, {"y": null}])", ""},
      {R"("ldim": 8, "flow_type": "LSD")", "unknown variant `LSD`, expected one of `lsd`, `drifting`, `pointwise`"},
      {R"("ldim": 8, "flow_type": {"LSD": null})", "unknown variant `LSD`, expected one of `lsd`, `drifting`, `pointwise`"},
      {R"("ldim": 8, "flow_type": 0)", "invalid type: integer `0`, expected enum FlowType"},
      {R"("ldim": 8, "flow_type": {"lsd": 1})", "invalid type: integer `1`, expected unit"},
      {R"("ldim": 8, "flow_type": {"lsd": null, "drifting": null})", "expected `}`"},
      {R"("ldim": 8, "flow_type": null)", "invalid type: null, expected enum FlowType"},
      {R"("ldim": 8, "gelu": "Erf")", "unknown variant `Erf`, expected `tanh` or `erf`"},
      {R"("ldim": 8, "time_rms_norm": null)", "invalid type: null, expected enum TimeRmsNorm"},
      {R"("ldim": 8, "z_dim": null, "attn_dim": 64)", ""},
      {R"("ldim": 1e39)", "invalid type: floating point `1000000000000000000000000000000000000000.0`, expected u64"},
      {R"("ldim": 2.5e-3)", "invalid type: floating point `0.0025`, expected u64"},
      {R"("ldim": 1e400)", "number out of range"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.member);
    std::string flow(kFlowLm);
    // 9 is the length of `"ldim": 8`. The row's member takes its place, so each row that must read
    // supplies ldim itself.
    flow.replace(flow.find(R"("ldim": 8)"), 9, k.member);
    // The top-level keys are written out here rather than through config_with, so only the flow_lm
    // section varies.
    auto c = parse_tts_config(fmt::format(R"({{"flow_lm": {}, "mimi": {}, "lsd_decode_steps": 1,
        "eos_threshold": 1}})", flow, kMimi));
    if (k.message.empty()) {
      EXPECT_TRUE(c) << c.error().to_string();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message, k.message) << c.error().to_string();
    }
  }
}

TEST(TTSConfig, NumbersOfTheFloatTypes) {
  // eos_threshold written as an integer reads as a float; f32 keys round once to nearest.
  std::string text = config_with(R"("audio_prompt_min_duration": 0.1, "audio_prompt_max_duration": 1e-50)");
  // The first "-4" in the text is eos_threshold's value, since the sections hold none and the
  // extra members come after it. Replacing it writes eos_threshold as the integer 1.
  text.replace(text.find("-4"), 2, "1");
  const TTSConfig c = parse_ok(text);
  EXPECT_EQ(c.eos_threshold, 1.0f);
  EXPECT_EQ(c.audio_prompt_min_duration, 0.1f);
  // 1e-50 lies below the smallest positive float and reads as 0.0f; only numbers above the float
  // range are refused.
  EXPECT_EQ(c.audio_prompt_max_duration, 0.0f);
  // 16777217 lies halfway between two floats: one rounding gives the even one.
  auto cc = conditioners::parse_continuous_conditioner_config(
      R"({"scale_factor": 16777217.000000001, "dim": 4, "max_period": 3.4028235e38})");
  ASSERT_TRUE(cc) << cc.error().to_string();
  // Going through a double first would land exactly on 16777217, which then ties to 16777216.
  // 16777218 shows the text is rounded straight to f32, where the trailing 0.000000001 puts it
  // above halfway.
  EXPECT_EQ(cc->scale_factor, 16777218.0f);
  EXPECT_EQ(cc->max_period, 3.4028235e38f);
  // Beyond the float range is refused rather than read as infinity.
  cc = conditioners::parse_continuous_conditioner_config(R"({"scale_factor": 1e39, "dim": 4})");
  ASSERT_FALSE(cc);
  // Column 21 is the final digit of 1e39, so the place given is where the number ends.
  EXPECT_EQ(cc.error().to_string(), "number out of range at line 1 column 21");
}

// A record names the first of its required keys, in its own order, that the file lacks, whatever
// order the file uses. A section's own error comes first: {"mimi": {}} fails inside mimi before
// flow_lm's absence is reported.
TEST(TTSConfig, MissingKeysAreNamedInTableOrder) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {"{}", "missing field `flow_lm` at line 1 column 2"},
      {fmt::format(R"({{"mimi": {}, "flow_lm": {}}})", kMimi, kFlowLm), "missing field `lsd_decode_steps`"},
      {fmt::format(R"({{"mimi": {}, "flow_lm": {}, "eos_threshold": 0}})", kMimi, kFlowLm),
       "missing field `lsd_decode_steps`"},
      {R"({"flow_lm": {"ldim": 1, "n_bins": 1}})", "missing field `d_model`"},
      {R"({"mimi": {}})", "missing field `channels`"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto c = parse_tts_config(k.text);
    ASSERT_FALSE(c);
    // starts_with lets the first row pin the place while the other rows check only the message.
    EXPECT_TRUE(c.error().to_string().starts_with(k.message)) << c.error().to_string();
  }
}

// A record may also be a JSON array listing its fields in order. flow_lm needs its ten required
// positions and takes at most 16, with gelu, time_rms_norm, flow_type and z_dim following ldim.
TEST(TTSConfig, RecordsInTheArrayForm) {
  auto f = flow_lm::parse_flow_lm_config("[64, 4, 2, 128, 10000, 100, 32, 48, 2, 8]");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->ldim, 8u);
  EXPECT_EQ(f->flow_type, FlowType::Lsd);
  f = flow_lm::parse_flow_lm_config(R"([64, 4, 2, 128, 10000, 100, 32, 48, 2, 8, "erf", "rms", "drifting", 16])");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->gelu, Gelu::Erf);
  EXPECT_EQ(f->flow_type, FlowType::Drifting);
  EXPECT_EQ(f->z_dim, 16u);

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"[64, 4, 2, 128, 10000, 100, 32, 48, 2]", "invalid length 9, expected struct FlowLMConfig with 16 elements"},
      {"[]", "invalid length 0, expected struct FlowLMConfig with 16 elements"},
      {"[64, 4, 2, 128, 10000, 100, 32, 48, 2, 8, null, \"rms\", \"lsd\", null, null, null, 1]",
       "invalid length 17, expected struct FlowLMConfig with 16 elements"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto c = flow_lm::parse_flow_lm_config(k.text);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, k.message);
  }
  auto m = mimi::parse_mimi_config("[1, 24000, 12.5, 32, 16, 32, 4, 1, [2], 7, 3, 3, 2, 2, 32, 2, 1, 0.01, 250, 10000]");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "invalid length 20, expected struct MimiConfig with 25 elements");

  // A conditioner's array form is tag, name, then the body as its own array: here n_bins 4, dim 8,
  // tokenizer "noop" and possible_values ["a"].
  auto lut = conditioners::parse_conditioner_config(R"(["lut", "speaker", [4, 8, "noop", ["a"]]])");
  ASSERT_TRUE(lut) << lut.error().to_string();
  EXPECT_EQ(lut->name(), "speaker");
  EXPECT_EQ(std::get<ConditionerConfig::Lut>(lut->value).lut.n_bins, 4u);
  auto bad = conditioners::parse_conditioner_config(R"(["continuous", "x"])");
  ASSERT_FALSE(bad);
  // The length excludes the tag: "x" is one element where name and body make two.
  EXPECT_EQ(bad.error().message,
            "invalid length 1, expected struct variant ConditionerConfig::Continuous with 2 elements");
  bad = conditioners::parse_conditioner_config("[]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid length 0, expected internally tagged enum ConditionerConfig");
}

// The type tag may come first, last or between other keys. Keys of the unchosen variant are
// skipped, so "lut": 5 does not matter, and neither does key order inside the body.
TEST(TTSConfig, ConditionerTagMayStandAnywhere) {
  for (std::string_view text : {
           R"({"type": "continuous", "name": "bonus", "continuous": {"scale_factor": 1, "dim": 4}})",
           R"({"name": "bonus", "continuous": {"scale_factor": 1, "dim": 4}, "type": "continuous"})",
           R"({"name": "bonus", "lut": 5, "type": "continuous", "continuous": {"dim": 4, "scale_factor": 1}})",
       }) {
    SCOPED_TRACE(text);
    auto c = conditioners::parse_conditioner_config(text);
    ASSERT_TRUE(c) << c.error().to_string();
    const auto* v = std::get_if<ConditionerConfig::Continuous>(&c->value);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->name, "bonus");
    EXPECT_EQ(v->continuous.dim, 4u);
    EXPECT_EQ(v->continuous.max_period, 10000.0f);
  }
}

TEST(TTSConfig, MimiWithGeluAndModelExt) {
  TTSConfig c = parse_ok(config_with(""));
  // With no model_id and no gelu in the mimi section, the GELU resolves to tanh and model_ext
  // gives nothing.
  EXPECT_EQ(TTSConfig::mimi_with_gelu(c, c.mimi).gelu, Gelu::Tanh);
  EXPECT_EQ(TTSConfig::model_ext(c), std::nullopt);
  c.model_id = ModelId{"abc", 0};
  // A model_id turns the unset GELU into erf, and the rest of the codec record, such as ratios,
  // comes back equal.
  const mimi::MimiConfig resolved = TTSConfig::mimi_with_gelu(c, c.mimi);
  EXPECT_EQ(resolved.gelu, Gelu::Erf);
  EXPECT_EQ(resolved.ratios, c.mimi.ratios);
  EXPECT_EQ(TTSConfig::model_ext(c), "abc@0");
  c.mimi.gelu = Gelu::Tanh;
  EXPECT_EQ(TTSConfig::mimi_with_gelu(c, c.mimi).gelu, Gelu::Tanh);
  c.model_id = ModelId{"", 3};
  EXPECT_EQ(TTSConfig::model_ext(c), "@3");
}

}  // namespace
}  // namespace vtts::tts_model
