#include "comp/config_json.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vtts::comp;
using Kind = vtts::Error::Kind;

TEST(ChainConfigJson, ReadsEveryStageKind) {
  auto c = parse_chain_config(R"({"sample_rate": 24000, "modules": [
      {"type": "Gain", "gain_db": -3},
      {"type": "Compressor", "threshold_db": -18.5, "ratio": 3, "attack_ms": 5,
       "release_ms": 60, "lookahead_ms": 5, "detector": "Rms"},
      {"ceiling_db": -1, "type": "Limiter", "lookahead_ms": 3, "release_ms": 100}]})");
  ASSERT_TRUE(c) << c.error().to_string();
  const ChainConfig want{{GainConfig{-3.0f},
                          CompressorConfig{-18.5f, 3.0f, 5.0f, 60.0f, 5.0f, Detector::Rms},
                          LimiterConfig{3.0f, -1.0f, 100.0f}},
                         24000};
  EXPECT_EQ(*c, want);
}

TEST(ChainConfigJson, RoundTripsToEqualValue) {
  const ChainConfig values[] = {
      {{}, 0},
      {{GainConfig{0.1f}, CompressorConfig{-1e-7f, 1.5f, 0.3f, 3.4e38f, 0.0f, Detector::Peak},
        LimiterConfig{2.5f, 1.0f, -0.0f}},
       48000},
  };
  for (const auto& v : values) {
    const std::string text = to_json(v);
    SCOPED_TRACE(text);
    auto back = parse_chain_config(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, v);
    EXPECT_EQ(to_json(*back), text);
  }
  EXPECT_EQ(to_json(ChainConfig{{GainConfig{0.1f}}, 24000}),
            R"({"modules":[{"type":"Gain","gain_db":0.1}],"sample_rate":24000})");
  auto list = parse_module_configs(R"([{"type":"Gain","gain_db":2}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(to_json(*list), R"([{"type":"Gain","gain_db":2.0}])");
}

TEST(ChainConfigJson, BadInputsNameTheCulprit) {
  struct Case {
    std::string_view name, json, message;
  } cases[] = {
      {"not json", "{", ""},
      {"chain not an object", "[1]", "invalid type: sequence, expected struct ChainConfig"},
      {"duplicate key", R"({"modules": [], "sample_rate": 1, "modules": []})",
       "duplicate field `modules`"},
      {"missing field", R"({"modules": []})", "missing field `sample_rate`"},
      {"unknown field", R"({"modules": [], "sample_rate": 1, "rate": 2})",
       "rate: unknown field `rate`, expected field identifier, one of `modules`, `sample_rate`"},
      {"negative rate", R"({"modules": [], "sample_rate": -1})",
       "sample_rate: invalid value: integer `-1`, expected u32"},
      {"float rate", R"({"modules": [], "sample_rate": 24000.5})",
       "sample_rate: invalid type: floating point `24000.5`, expected u32"},
      {"modules not a list", R"({"modules": {}, "sample_rate": 1})",
       "modules: invalid type: map, expected a sequence"},
      {"stage not an object", R"({"modules": [3], "sample_rate": 1})",
       "modules[0]: invalid type: integer `3`, expected internally tagged enum ModuleConfig"},
      {"no tag", R"({"modules": [{"gain_db": 1}], "sample_rate": 1})",
       "modules[0]: missing field `type`"},
      {"unknown tag", R"({"modules": [{"type": "Reverb"}], "sample_rate": 1})",
       "modules[0].type: unknown variant `Reverb`, expected variant identifier, one of "
       "`Compressor`, `Limiter`, `Gain`"},
      {"tag not a string", R"({"modules": [{"type": 1}], "sample_rate": 1})",
       "modules[0].type: invalid type: integer `1`, expected variant identifier"},
      {"stage field wrong type", R"({"modules": [{"type": "Gain", "gain_db": "loud"}], "sample_rate": 1})",
       "modules[0].gain_db: invalid type: string \"loud\", expected f32"},
      {"unknown stage field",
       R"({"modules": [{"type": "Limiter", "lookahead_ms": 3, "ceiling": -1, "release_ms": 1}], "sample_rate": 1})",
       "modules[0].ceiling: unknown field `ceiling`, expected field identifier, one of "
       "`lookahead_ms`, `ceiling_db`, `release_ms`"},
      {"missing stage field", R"({"modules": [{"type": "Limiter", "lookahead_ms": 3, "release_ms": 1}], "sample_rate": 1})",
       "modules[0]: missing field `ceiling_db`"},
      {"detector wrong type",
       R"({"modules": [{"type": "Compressor", "threshold_db": 0, "ratio": 1, "attack_ms": 0, "release_ms": 0, "lookahead_ms": 0, "detector": 0}], "sample_rate": 1})",
       "modules[0].detector: invalid type: integer `0`, expected enum Detector"},
      {"detector unknown",
       R"({"modules": [{"type": "Compressor", "threshold_db": 0, "ratio": 1, "attack_ms": 0, "release_ms": 0, "lookahead_ms": 0, "detector": "peak"}], "sample_rate": 1})",
       "modules[0].detector: unknown variant `peak`, expected variant identifier, one of `Peak`, "
       "`Rms`"},
      {"duplicate stage key",
       R"({"modules": [{"type": "Gain", "gain_db": 1, "gain_db": 2}], "sample_rate": 1})",
       "duplicate field `gain_db`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_chain_config(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidData);
    if (c.message.empty()) {
      EXPECT_TRUE(r.error().to_string().starts_with("not valid JSON: ")) << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
  // Values too large for f32 read as infinity, which building the chain refuses.
  auto big = parse_chain_config(R"({"modules": [{"type": "Gain", "gain_db": 1e39}], "sample_rate": 1})");
  ASSERT_TRUE(big);
  EXPECT_FALSE(Chain::from_config(*big));
}

}  // namespace
