/*
 * Checks the JSON form of chain configurations. Every stage kind must be read with its tag
 * anywhere among the keys, and values must go through to_json and back to an equal value and
 * identical text. Numbers that are not u32 must be named as the engine's own reader names them. A
 * table of bad inputs fixes each exact message and column, and a value that reads fine must still
 * be refused when the chain is built.
 */
#include "comp/config_json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "detail/json_reader.hpp"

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
  // The second value holds edge floats: a tiny negative, one near the f32 maximum, and -0.0.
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
    // Comparing the text catches what float == misses: -0.0 == 0.0, so only the rewritten text
    // shows whether the sign of zero survived.
    EXPECT_EQ(to_json(*back), text);
  }
  // 0.1f is written as 0.1, not as its full double expansion.
  EXPECT_EQ(to_json(ChainConfig{{GainConfig{0.1f}}, 24000}),
            R"({"modules":[{"type":"Gain","gain_db":0.1}],"sample_rate":24000})");
  auto list = parse_module_configs(R"([{"type":"Gain","gain_db":2}])");
  ASSERT_TRUE(list);
  // The integer 2 is read into an f32 and written as the double 2.0, so output text need not match
  // the input text.
  EXPECT_EQ(to_json(*list), R"([{"type":"Gain","gain_db":2.0}])");
}

// A number is named as the engine's reader names it in config.json (a second
// reader here once said "floating point `24000`" and "1e+21").
TEST(ChainConfigJson, NamesValuesInTheEngineReadersWords) {
  struct Case {
    std::string_view number, met;
  } cases[] = {
      {"24000.0", "floating point `24000.0`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"-0.5", "floating point `-0.5`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // Doubled braces are literal braces in fmt. The prefix `{"sample_rate": ` is 16 characters, so
    // the expected column, 16 plus the number's length, is that of its last character: 23 for
    // "24000.0".
    const std::string text = fmt::format(R"({{"sample_rate": {}, "modules": []}})", c.number);
    auto chain = parse_chain_config(text);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().to_string(), fmt::format("invalid type: {}, expected u32 at line 1 column {}", c.met,
                                                     16 + c.number.size()));
    // The same number read as u64 straight from the engine's reader must be named in the same
    // words.
    vtts::detail::JsonReader engine(c.number);
    uint64_t v = 0;
    auto st = engine.read_u64(v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, fmt::format("invalid type: {}, expected u64", c.met));
  }
}

// Each bad input must fail as InvalidData with exactly this message and position. "rate past u32"
// uses 2^32, one past the largest u32.
TEST(ChainConfigJson, BadInputsNameTheCulprit) {
  struct Case {
    std::string_view name, json, message;
  } cases[] = {
      {"not json", "{", "EOF while parsing an object at line 1 column 2"},
      {"chain not an object", "[1]", "invalid type: sequence, expected struct ChainConfig at line 1 column 1"},
      {"duplicate key", R"({"modules": [], "sample_rate": 1, "modules": []})",
       "duplicate field `modules` at line 1 column 43"},
      {"missing field", R"({"modules": []})", "missing field `sample_rate` at line 1 column 15"},
      {"unknown field", R"({"modules": [], "sample_rate": 1, "rate": 2})",
       "unknown field `rate`, expected `modules` or `sample_rate` at line 1 column 40"},
      {"negative rate", R"({"modules": [], "sample_rate": -1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 33"},
      {"rate past u32", R"({"modules": [], "sample_rate": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {"float rate", R"({"modules": [], "sample_rate": 24000.5})",
       "invalid type: floating point `24000.5`, expected u32 at line 1 column 38"},
      {"modules not a list", R"({"modules": {}, "sample_rate": 1})",
       "invalid type: map, expected a sequence at line 1 column 13"},
      {"stage not an object", R"({"modules": [3], "sample_rate": 1})",
       "invalid type: integer `3`, expected internally tagged enum ModuleConfig at line 1 column 14"},
      {"no tag", R"({"modules": [{"gain_db": 1}], "sample_rate": 1})", "missing field `type` at line 1 column 27"},
      {"unknown tag", R"({"modules": [{"type": "Reverb"}], "sample_rate": 1})",
       "unknown variant `Reverb`, expected one of `Compressor`, `Limiter`, `Gain` at line 1 column 30"},
      {"tag not a string", R"({"modules": [{"type": 1}], "sample_rate": 1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 23"},
      {"stage field wrong type", R"({"modules": [{"type": "Gain", "gain_db": "loud"}], "sample_rate": 1})",
       "invalid type: string \"loud\", expected f32 at line 1 column 47"},
      {"unknown stage field",
       R"({"modules": [{"type": "Limiter", "lookahead_ms": 3, "ceiling": -1, "release_ms": 1}], "sample_rate": 1})",
       "unknown field `ceiling`, expected one of `lookahead_ms`, `ceiling_db`, `release_ms` at line 1 column 61"},
      {"missing stage field", R"({"modules": [{"type": "Limiter", "lookahead_ms": 3, "release_ms": 1}], "sample_rate": 1})",
       "missing field `ceiling_db` at line 1 column 68"},
      {"detector wrong type",
       R"({"modules": [{"type": "Compressor", "threshold_db": 0, "ratio": 1, "attack_ms": 0, "release_ms": 0, "lookahead_ms": 0, "detector": 0}], "sample_rate": 1})",
       "invalid type: integer `0`, expected enum Detector at line 1 column 132"},
      {"detector unknown",
       R"({"modules": [{"type": "Compressor", "threshold_db": 0, "ratio": 1, "attack_ms": 0, "release_ms": 0, "lookahead_ms": 0, "detector": "peak"}], "sample_rate": 1})",
       "unknown variant `peak`, expected `Peak` or `Rms` at line 1 column 137"},
      {"duplicate stage key",
       R"({"modules": [{"type": "Gain", "gain_db": 1, "gain_db": 2}], "sample_rate": 1})",
       "duplicate field `gain_db` at line 1 column 53"},
      {"duplicate tag", R"({"modules": [{"type": "Gain", "gain_db": 1, "type": "Gain"}], "sample_rate": 1})",
       "duplicate field `type` at line 1 column 50"},
      // Beyond f32, as in config.json: refused while reading.
      {"f32 overflow", R"({"modules": [{"type": "Gain", "gain_db": 1e39}], "sample_rate": 1})",
       "number out of range at line 1 column 45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_chain_config(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidData);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // The largest finite f32 reads; building the chain checks the values.
  auto big = parse_chain_config(R"({"modules": [{"type": "Gain", "gain_db": 3.4028234e38}], "sample_rate": 1})");
  ASSERT_TRUE(big) << big.error().to_string();
  // The chain is built from the value even though reading accepted it.
  EXPECT_FALSE(Chain::from_config(*big));
}

}  // namespace
