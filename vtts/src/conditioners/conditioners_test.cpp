/*
 * Tests LUTConditioner loading and lookup, sin_embedding, and Conditioners load and sum.
 * Checkpoints come from WeightBuilder, which registers random tensors of given shapes under given
 * names. Configs are built by small helpers that fix the model width at kDModel. Expected
 * embeddings are recomputed from the loaded tables or from sin_embedding with the same float
 * operations, so comparisons are exact. Error cases compare the full message text.
 */
#include "conditioners/conditioners.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tensor/ops.hpp"

#include "testing/fake_tokenizers.hpp"
#include "testing/random_weights.hpp"

namespace vtts::conditioners {
namespace {

using tensor::Shape;
using tensor::Tensor;
using testing::WeightBuilder;

// A continuous condition of this dim needs no output_proj.
constexpr uint64_t kDModel = 8;

// n_bins is set to the number of values and the table dim is 4. The tests therefore give
// embed.weight values.size() + 1 rows and an (8, 4) output_proj.
ConditionerConfig lut_config(std::string name, std::vector<std::string> values, std::string tokenizer = "noop") {
  return ConditionerConfig{ConditionerConfig::Lut{
      std::move(name), LutConditionerConfig{values.size(), 4, std::move(tokenizer), std::move(values)}}};
}

// Only scale_factor and dim are set; max_period keeps its default member initializer.
ConditionerConfig continuous_config(std::string name, uint64_t dim, float scale = 1.0f) {
  return ConditionerConfig{ConditionerConfig::Continuous{std::move(name), ContinuousConditionerConfig{scale, dim}}};
}

tts_model::TTSConfig config_with(std::vector<ConditionerConfig> conditioners,
                                 std::optional<FuserConfig> fuser = std::nullopt) {
  tts_model::TTSConfig c;
  c.flow_lm.d_model = kDModel;
  c.conditioners = std::move(conditioners);
  c.fuser = std::move(fuser);
  return c;
}

// Turns a result into its error text, or "(succeeded)", so one EXPECT_EQ covers both outcomes.
std::string error_of(const tensor::Result<std::optional<Tensor>>& r) {
  return r ? std::string("(succeeded)") : r.error().to_string();
}

// With learnt_padding present, the table holds the 101 projected token rows followed by one
// padding row. id_bound is 101, so the padding row cannot be selected by an id.
TEST(LUTConditioner, PaddingRowIsAppendedButNeverSelected) {
  WeightBuilder wb;
  const Tensor embed = wb.add("conditioner.embed.weight", Shape{101, 4});
  const Tensor proj = wb.add("conditioner.output_proj.weight", Shape{kDModel, 4});
  const Tensor padding = wb.add("conditioner.learnt_padding", Shape{1, 1, kDModel});
  auto lut = LUTConditioner::load(wb.finish().pp("conditioner"), 100, nullptr, 4, kDModel);
  ASSERT_TRUE(lut) << lut.error().to_string();
  // 102 rows: 101 token rows plus the padding row, all at kDModel width after projection.
  EXPECT_EQ(lut->table().value().shape(), (Shape{102, kDModel}));
  EXPECT_EQ(lut->id_bound(), 101u);
  // The projection reaches the token rows only; the padding row is kept as loaded.
  const Tensor projected = tensor::linear(embed, proj).value();
  EXPECT_EQ(lut->table().value().narrow(0, 0, 101).value().to_vec(), projected.to_vec());
  EXPECT_EQ(lut->table().value().narrow(0, 101, 1).value().to_vec(), padding.to_vec());
  EXPECT_EQ(lut->learnt_padding()->to_vec(), padding.to_vec());

  // 100 is the last id below the bound of 101, so it selects the last token row.
  const uint32_t ids[] = {100, 0, 7};
  auto e = lut->embed_tokens(ids);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->shape(), (Shape{1, 3, kDModel}));
  EXPECT_EQ(e->narrow(1, 0, 1).value().to_vec(), projected.narrow(0, 100, 1).value().to_vec());
  EXPECT_EQ(e->narrow(1, 2, 1).value().to_vec(), projected.narrow(0, 7, 1).value().to_vec());

  // 101 is the first id past the bound. The message names it rather than 500, the later bad id.
  const uint32_t past[] = {3, 101, 500};
  auto bad = lut->embed_tokens(past);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "token id 101 is past this checkpoint's 101-entry embedding table: the tokenizer.json does not belong to "
            "this checkpoint");

  // No ids give a zero-length sequence rather than an error.
  auto none = lut->embed_tokens({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->shape(), (Shape{1, 0, kDModel}));
}

// Without learnt_padding, id_bound and learnt_padding are empty and ids are checked against the
// table's 101 rows.
TEST(LUTConditioner, WithoutPaddingTheTableRowsAreTheBound) {
  WeightBuilder wb;
  wb.add("embed.weight", Shape{101, kDModel});
  auto lut = LUTConditioner::load(wb.finish(), 100, nullptr, kDModel, kDModel);
  ASSERT_TRUE(lut) << lut.error().to_string();
  EXPECT_EQ(lut->table().value().shape(), (Shape{101, kDModel}));
  EXPECT_FALSE(lut->id_bound());
  EXPECT_FALSE(lut->learnt_padding());
  const uint32_t past[] = {101};
  auto bad = lut->embed_tokens(past);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("token id 101 is past this checkpoint's 101-entry"), std::string::npos);
  // A table narrower than the output width without a projection fails when reshaped.
  WeightBuilder narrow;
  narrow.add("embed.weight", Shape{11, 4});
  auto n = LUTConditioner::load(narrow.finish(), 10, nullptr, 4, kDModel);
  ASSERT_TRUE(n);
  const uint32_t one[] = {1};
  EXPECT_FALSE(n->embed_tokens(one));
  // A misshapen table is the weight store's error.
  WeightBuilder wrong;
  // 100 rows where n_bins 100 needs 101, so the weight store refuses the shape.
  wrong.add("embed.weight", Shape{100, kDModel});
  EXPECT_FALSE(LUTConditioner::load(wrong.finish(), 100, nullptr, kDModel, kDModel));
}

// CharTokenizer gives each character's code as its id.
TEST(LUTConditioner, TokenizeGoesThroughTheHeldTokenizer) {
  WeightBuilder wb;
  wb.add("embed.weight", Shape{3, kDModel});
  const tensor::WeightPath w = wb.finish();
  auto with = LUTConditioner::load(w, 2, std::make_unique<testing::CharTokenizer>(), kDModel, kDModel);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->tokenize("ab"), (std::vector<uint32_t>{'a', 'b'}));
  auto without = LUTConditioner::load(w, 2, nullptr, kDModel, kDModel);
  ASSERT_TRUE(without);
  auto t = without->tokenize("ab");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "No tokenizer available for LUTConditioner");
}

// dim 4 with period 100: a_1 = 2 / 100 = 0.02.
TEST(SinEmbedding, CosinesThenSinesFromXDownToXOverPeriod) {
  auto e = sin_embedding(4, 2.0f, 100.0f);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (std::vector<float>{std::cos(2.0f), std::cos(0.02f), std::sin(2.0f), std::sin(0.02f)}));
  // dim 6: half is 3 and c is 2, so a_1 = 3 / 10000^(1/2) = 0.03 and lands at index 1.
  auto six = sin_embedding(6, 3.0f, 10000.0f);
  ASSERT_TRUE(six);
  EXPECT_EQ((*six)[1], std::cos(3.0f / std::pow(10000.0f, 0.5f)));
  // Zero, too small, and odd dims all give the same message.
  for (uint64_t dim : {0, 2, 3, 5}) {
    auto bad = sin_embedding(dim, 1.0f, 10000.0f);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              fmt::format("a sinusoidal embedding needs an even dim of at least 4, got {}", dim));
  }
}

// num_speakers (lookup) and padding_bonus (continuous, dim d_model) under flow_lm.condition_provider.conditioners.
tensor::WeightPath two_condition_weights() {
  WeightBuilder wb;
  // 4 rows for 3 values; the (8, 4) projection brings rows to kDModel.
  wb.add("p.num_speakers.embed.weight", Shape{4, 4});
  wb.add("p.num_speakers.output_proj.weight", Shape{kDModel, 4});
  // padding_bonus has dim kDModel, so only its padding is stored. load_condition checks the
  // padding's shape and then drops it.
  wb.add("p.padding_bonus.learnt_padding", Shape{1, 1, kDModel});
  return wb.finish().pp("p");
}

// Defaults apply to both names: "1" for num_speakers and "0.0" for padding_bonus.
struct TwoConditions {
  tts_model::TTSConfig config = config_with({lut_config("num_speakers", {"1", "2", "3"}),
                                             continuous_config("padding_bonus", kDModel, 0.5f)});
  tensor::WeightPath weights = two_condition_weights();
};

TEST(Conditioners, DefaultsSumTheEmbeddingOfOneAndOfZero) {
  TwoConditions t;
  auto c = Conditioners::load(t.weights, t.config);
  ASSERT_TRUE(c) << c.error().to_string();
  auto sum = c->sum({});
  ASSERT_TRUE(sum && *sum) << error_of(sum);
  EXPECT_EQ((*sum)->shape(), (Shape{1, 1, kDModel}));
  // "1" is row 0 of the projected table; 0.0 embeds as half ones, half zeros.
  const auto& lut = std::get<LutCondition>(c->conditions()[0].second).conditioner;
  std::vector<float> want = lut.table().value().narrow(0, 0, 1).value().to_vec();
  // 0.0 embeds as cos 0 = 1 in the first half and sin 0 = 0 in the second, so ones are added to
  // the first four entries.
  for (uint64_t i = 0; i < kDModel / 2; ++i) want[i] += 1.0f;
  EXPECT_EQ((*sum)->to_vec(), want);

  // Given values replace the defaults: "3" is row 2, 4.0 * 0.5 embeds like 2.0.
  auto given = c->sum({{"num_speakers", "3"}, {"padding_bonus", "4"}});
  ASSERT_TRUE(given && *given) << error_of(given);
  const std::vector<float> row = lut.table().value().narrow(0, 2, 1).value().to_vec();
  const std::vector<float> sin = sin_embedding(kDModel, 2.0f, 10000.0f).value();
  for (uint64_t i = 0; i < kDModel; ++i) EXPECT_EQ((*given)->to_vec()[i], row[i] + sin[i]) << i;
}

TEST(Conditioners, SumRefusesValuesItCannotEmbed) {
  TwoConditions t;
  auto c = Conditioners::load(t.weights, t.config);
  ASSERT_TRUE(c) << c.error().to_string();
  struct Case {
    ConditionValues values;
    std::string_view error;  // empty: sums
  };
  // The error cases follow sum's checks: unknown name, unlisted lookup value, unparsable number,
  // and non-finite embedding. "+.5" and "1e3" parse; " 1" is refused for its space. "1e39" is past
  // the float range.
  const Case cases[] = {
      {{{"speed", "1"}}, R"(no conditioner named "speed" in this checkpoint)"},
      {{{"num_speakers", "4"}}, R"("4" is not one of the conditioner's values ["1", "2", "3"])"},
      {{{"padding_bonus", "abc"}}, R"("abc" is not a number)"},
      {{{"padding_bonus", " 1"}}, R"(" 1" is not a number)"},
      {{{"padding_bonus", ""}}, R"("" is not a number)"},
      {{{"padding_bonus", "1e3"}}, ""},
      {{{"padding_bonus", "-2.5"}}, ""},
      {{{"padding_bonus", "+.5"}}, ""},
      {{{"padding_bonus", "inf"}},
       R"(the value "inf" of conditioner "padding_bonus" gives a non-finite embedding; give a finite number)"},
      {{{"padding_bonus", "NaN"}},
       R"(the value "NaN" of conditioner "padding_bonus" gives a non-finite embedding; give a finite number)"},
      {{{"padding_bonus", "1e39"}},
       R"(the value "1e39" of conditioner "padding_bonus" gives a non-finite embedding; give a finite number)"},
  };
  for (const Case& k : cases) {
    // Each case has one entry, which labels any failure.
    SCOPED_TRACE(k.values.begin()->first + "=" + k.values.begin()->second);
    auto s = c->sum(k.values);
    if (k.error.empty()) {
      EXPECT_TRUE(s) << error_of(s);
    } else {
      EXPECT_EQ(error_of(s), k.error);
    }
  }
}

TEST(Conditioners, NamesWithoutDefaultsAndRepeatedNames) {
  WeightBuilder wb;
  wb.add("speaker.embed.weight", Shape{3, 4});
  wb.add("speaker.output_proj.weight", Shape{kDModel, 4});
  const tensor::WeightPath w = wb.finish();
  // Two conditions under one name both take the one value given.
  const auto twice = config_with({lut_config("speaker", {"a", "b"}), lut_config("speaker", {"b", "a"})});
  auto c = Conditioners::load(w, twice);
  ASSERT_TRUE(c) << c.error().to_string();
  auto s = c->sum({{"speaker", "a"}});
  ASSERT_TRUE(s && *s) << error_of(s);
  const Tensor table = std::get<LutCondition>(c->conditions()[0].second).conditioner.table().value();
  const Tensor want = table.narrow(0, 0, 1).value().add(table.narrow(0, 1, 1).value()).value();
  EXPECT_EQ((*s)->to_vec(), want.to_vec());
  // "speaker" is not in kDefaultValues, so omitting it fails.
  EXPECT_EQ(error_of(c->sum({})), R"(conditioner "speaker" has no default, a value has to be given for it)");

  // No conditions: no values give none, any value is unknown.
  auto empty = Conditioners::load(w, config_with({}));
  ASSERT_TRUE(empty);
  auto none = empty->sum({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(error_of(empty->sum({{"x", "1"}})), R"(no conditioner named "x" in this checkpoint)");
}

TEST(Conditioners, LoadRefusesWhatItCannotServe) {
  WeightBuilder wb;
  wb.add("s.embed.weight", Shape{3, 4});
  wb.add("s.output_proj.weight", Shape{kDModel, 4});
  // Only "d" has a projection, from 6 to 8. "c" has no tensors at all.
  wb.add("d.output_proj.weight", Shape{kDModel, 6});
  const tensor::WeightPath w = wb.finish();
  struct Case {
    std::string_view name;
    tts_model::TTSConfig config;
    std::string_view error;  // empty: loads
  };
  ConditionerConfig no_values = lut_config("s", {"a", "b"});
  // A lut config whose possible_values is absent, which the JSON field allows.
  std::get<ConditionerConfig::Lut>(no_values.value).lut.possible_values.reset();
  // "empty fuser" refuses "s" because the sum list is empty. "missing table" refers to "t", for
  // which no weights were added.
  const Case cases[] = {
      {"empty fuser", config_with({lut_config("s", {"a", "b"})}, FuserConfig{}),
       R"(conditioner "s" is not in the fuser's sum, the only fusion supported)"},
      {"listed in the fuser", config_with({lut_config("s", {"a", "b"})}, FuserConfig{{"x", "s"}}), ""},
      {"no fuser", config_with({lut_config("s", {"a", "b"})}), ""},
      {"tokenizer", config_with({lut_config("s", {"a", "b"}, "sentencepiece")}),
       R"(unsupported tokenizer "sentencepiece" for a lut conditioner)"},
      {"no possible values", config_with({no_values}), "a lut conditioner without possible_values is not supported"},
      {"continuous without projection", config_with({continuous_config("c", 6)}),
       "conditioner of dim 6 has no output_proj to 8"},
      {"continuous projected", config_with({continuous_config("d", 6)}), ""},
      {"continuous of the model's width", config_with({continuous_config("c", kDModel)}), ""},
      {"missing table", config_with({lut_config("t", {"a"})}), "tensor 't.embed.weight' not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Conditioners::load(w, k.config);
    if (k.error.empty()) {
      EXPECT_TRUE(c) << c.error().to_string();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().to_string(), k.error);
    }
  }
}

}  // namespace
}  // namespace vtts::conditioners
