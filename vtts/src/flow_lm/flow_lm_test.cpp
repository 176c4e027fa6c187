/*
 * Tests loading the flow LM and running its backbone, comparing against a double-precision
 * reference built from the same seeded weights. A Checkpoint sets up the small configuration and
 * writes its weights through a WeightBuilder, and the local load helper reads them under the
 * flow_lm path. Backbone tests push step inputs, plus an optional prefix, into a streaming state.
 * They then compare the newest position with reference_last run over the whole sequence, and read
 * the cache fill through filled. Load tests check which tensors are read, which stay unused, and
 * the exact error texts.
 */
#include "flow_lm/flow_lm.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tensor/ops.hpp"
#include "testing/flow_lm_weights.hpp"

namespace vtts::flow_lm {
namespace {

using tensor::Shape;
using tensor::Tensor;
using testing::WeightBuilder;
using transformer::Gelu;
using weight_type::WeightType;

// Test helper that reads the model from the flow_lm subtree of root, with F32 weights and empty
// condition values unless the caller gives others.
tensor::Result<FlowLM> load(const tensor::WeightPath& root, const tts_model::TTSConfig& config,
                            WeightType type = WeightType::F32, conditioners::ConditionValues values = {}) {
  return FlowLM::load(root.pp("flow_lm"), nullptr, config, values, type);
}

// Positions written so far, read from the first layer's streaming attention state; each backbone
// pass adds its prefix and step positions, e.g. a 3-position prefix plus 1 step gives 4.
uint64_t filled(const FlowLMState& s) {
  return std::get<transformer::StreamingMHAState>(s.transformer.layers.front()).filled();
}

// The backbone over a whole sequence x (1, n, d_model), conditioning already
// added, in double precision: stack, out_norm, z_proj. Returns position n - 1.
std::vector<double> reference_last(const WeightBuilder& wb, const tts_model::TTSConfig& c, const Tensor& x) {
  testing::StackConfig stack = testing::flow_lm_stack(c.flow_lm);
  stack.gelu = tts_model::resolve_gelu(c, c.flow_lm.gelu);
  const auto h = testing::reference_stack(wb, "flow_lm.transformer", stack, x);
  const size_t d = c.flow_lm.d_model;
  // h holds every position of the single batch row in order, so its last d values are position n -
  // 1.
  const std::vector<double> last(h.end() - static_cast<std::ptrdiff_t>(d), h.end());
  auto v = [&](const std::string& name) { return testing::detail::values(wb.at(name)); };
  auto norm = testing::detail::layer_norm(last, 1, d, v("flow_lm.out_norm.weight"), v("flow_lm.out_norm.bias"), 1e-5);
  // Without z_dim the normed width d is itself the condition width (32 here); with it, z_proj maps
  // d to z_dim, as 32 to 12 in the first test.
  if (!c.flow_lm.z_dim) return norm;
  return testing::detail::matmul_t(norm, 1, d, v("flow_lm.z_proj.weight"), *c.flow_lm.z_dim);
}

// Compares in float against the double reference, element by element; a size mismatch stops the
// test before any indexing.
void expect_near(const Tensor& got, const std::vector<double>& want, double tolerance) {
  const std::vector<float> g = got.to_vec();
  ASSERT_EQ(g.size(), want.size());
  for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], want[i], tolerance) << "index " << i;
}

// Joins (1, k, 32) pieces along the positions axis into one sequence for the reference.
Tensor cat1(std::initializer_list<Tensor> parts) { return tensor::cat(std::vector<Tensor>(parts), 1).value(); }

// Noise values 0.01, 0.02, ... with the number of draws counted.
class CountingRng final : public Rng {
 public:
  // Pre-increments, so the first draw is 0.01 and count equals the number of draws.
  float sample() override { return 0.01f * static_cast<float>(++count); }
  uint64_t count = 0;
};

tts_model::TTSConfig config_with_z(std::optional<uint64_t> z_dim) {
  tts_model::TTSConfig c = testing::small_flow_lm_config();
  c.flow_lm.z_dim = z_dim;
  return c;
}

tensor::WeightPath build(WeightBuilder& wb, const tts_model::TTSConfig& c) {
  testing::add_flow_lm_weights(wb, c);
  return wb.finish();
}

// The small flow LM's configuration and seeded checkpoint.
struct Checkpoint {
  tts_model::TTSConfig config;
  // Weights come from seed 7, the same seed LoadFailures rebuilds from.
  WeightBuilder wb{7};
  tensor::WeightPath root;

  // Members are initialised in declaration order, so config and wb exist before build writes the
  // weights and sets root.
  explicit Checkpoint(std::optional<uint64_t> z_dim = std::nullopt)
      : config(config_with_z(z_dim)), root(build(wb, config)) {}
  Checkpoint(const Checkpoint&) = delete;
};

TEST(FlowLM, BackboneRunsConditionedStepsAfterThePrefix) {
  // z_dim 12 makes the condition width 12 instead of d_model 32.
  Checkpoint ck(12);
  // A checkpoint condition: padding_bonus at its default 0.0 sums to [1 x 16, 0 x 16].
  ck.config.conditioners.push_back(conditioners::ConditionerConfig{conditioners::ConditionerConfig::Continuous{
      "padding_bonus", conditioners::ContinuousConditionerConfig{1.0f, 32}}});
  auto lm = load(ck.root, ck.config);
  ASSERT_TRUE(lm) << lm.error().to_string();
  EXPECT_EQ(lm->cond_dim(), 12u);
  ASSERT_TRUE(lm->conditions());
  std::vector<float> model_cond(32, 0.0f);
  for (int i = 0; i < 16; ++i) model_cond[i] = 1.0f;
  EXPECT_EQ(lm->conditions()->to_vec(), model_cond);

  testing::Rng r(3);
  const Tensor prefix = testing::random_tensor(r, Shape{1, 3, 32});
  const Tensor y1 = testing::random_tensor(r, Shape{1, 1, 32});
  const Tensor y2 = testing::random_tensor(r, Shape{1, 1, 32});
  const Tensor own = testing::random_tensor(r, Shape{1, 1, 32});
  const Tensor empty = Tensor::zeros(Shape{1, 0, 32}).value();

  // A state with conditions of its own uses them, not the model's.
  auto state = lm->init_state(1, 16);
  ASSERT_TRUE(state);
  // own is added to this state's step inputs in place of the model's conditions.
  state->conditions = own;
  // Three prefix positions and one step: filled goes to 4, and the result holds only the step's
  // newest position.
  auto h1 = lm->backbone(y1, prefix, 1, *state);
  ASSERT_TRUE(h1) << h1.error().to_string();
  EXPECT_EQ(h1->shape(), (Shape{1, 1, 12}));
  EXPECT_EQ(filled(*state), 4u);
  const Tensor x1 = y1.add(own).value();
  // The prefix enters the reference unconditioned; only the step input carries the added
  // conditions.
  expect_near(*h1, reference_last(ck.wb, ck.config, cat1({prefix, x1})), 2e-4);
  // An empty prefix adds just the step, while the reference recomputes all five positions, so the
  // cache must reproduce a full pass.
  auto h2 = lm->backbone(y2, empty, 1, *state);
  ASSERT_TRUE(h2) << h2.error().to_string();
  EXPECT_EQ(filled(*state), 5u);
  expect_near(*h2, reference_last(ck.wb, ck.config, cat1({prefix, x1, y2.add(own).value()})), 2e-4);

  // A fresh state takes the model's conditions.
  auto fresh = lm->init_state(1, 16);
  ASSERT_TRUE(fresh);
  auto h = lm->backbone(y1, empty, 1, *fresh);
  ASSERT_TRUE(h);
  const Tensor m = Tensor::from_vec(model_cond, Shape{1, 1, 32}).value();
  expect_near(*h, reference_last(ck.wb, ck.config, y1.add(m).value()), 2e-4);
}

TEST(FlowLM, BackboneErrorsAndTheStateTheyLeave) {
  Checkpoint ck;
  auto lm = load(ck.root, ck.config);
  ASSERT_TRUE(lm) << lm.error().to_string();
  // Without z_dim the condition width is d_model, 32.
  EXPECT_EQ(lm->cond_dim(), 32u);
  auto state = lm->init_state(1, 8);
  ASSERT_TRUE(state);
  const Tensor y = Tensor::ones(Shape{1, 1, 32}).value();
  // A prefix of another batch fails before the transformer: nothing written.
  EXPECT_FALSE(lm->backbone(y, Tensor::zeros(Shape{2, 1, 32}).value(), 1, *state));
  EXPECT_EQ(filled(*state), 0u);
  // Asking for more positions than the pass has fails after it.
  auto too_many = lm->backbone(y, Tensor::zeros(Shape{1, 0, 32}).value(), 2, *state);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().to_string(), "flow lm backbone: 2 positions were asked for but the pass has 1");
  EXPECT_EQ(filled(*state), 1u);
}

TEST(FlowLM, QuantisedBackboneFollowsTheFloatOne) {
  Checkpoint ck;
  auto f32 = load(ck.root, ck.config, WeightType::F32);
  auto q8 = load(ck.root, ck.config, WeightType::Q8_0);
  // Both models load from one checkpoint; only the weight type differs.
  ASSERT_TRUE(f32 && q8) << (f32 ? q8.error().to_string() : f32.error().to_string());
  EXPECT_EQ(q8->weight_type(), WeightType::Q8_0);
  EXPECT_EQ(q8->transformer().layers()[0].linear1.block_type(), tensor::quant::BlockType::Q8_0);
  auto sf = f32->init_state(1, 8);
  auto sq = q8->init_state(1, 8);
  ASSERT_TRUE(sf && sq);
  const Tensor prefix = Tensor::zeros(Shape{1, 0, 32}).value();
  // The BOS embedding starts the chain; later steps use random 8-wide latents.
  Tensor latent = f32->step_embedding(StepInput::bos(1)).value();
  testing::Rng r(11);
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    // Both models see the same y, so any difference comes from their own weights.
    const Tensor y = f32->input_linear(latent).value();
    auto hf = f32->backbone(y, prefix, 1, *sf);
    auto hq = q8->backbone(y, prefix, 1, *sq);
    ASSERT_TRUE(hf && hq);
    // 8-bit weights and activations through two layers and the output norm (the
    // layer tests bound each type closely): a few percent, never nothing.
    const std::vector<float> f = hf->to_vec(), q = hq->to_vec();
    double diff = 0.0, norm = 0.0;
    for (size_t i = 0; i < f.size(); ++i) {
      diff += (f[i] - q[i]) * (f[i] - q[i]);
      norm += f[i] * f[i];
    }
    // Relative L2 error, sqrt(sum of squared differences / sum of squares), must stay below 6%.
    EXPECT_LT(std::sqrt(diff / norm), 0.06);
    EXPECT_GT(diff, 0.0);
    latent = testing::random_tensor(r, Shape{1, 1, 8});
  }
  // The whole step runs on the quantised member too.
  CountingRng rng;
  // sq already holds three positions from the loop, so this fourth step makes filled 4.
  auto s = q8->sample_next_latent_parts(StepInput::bos(1), prefix, *sq, 4, rng);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->latent.shape(), (Shape{1, 1, 8}));
  EXPECT_EQ(filled(*sq), 4u);
}

TEST(FlowLM, LoadReadsWhatTheConfigurationSelects) {
  // The checkpoint holds two time embedders; the types without them leave those unread.
  struct Case {
    FlowType type;
    uint64_t time_embedders;
  };
  // Lsd reads two time embedders; Drifting and Pointwise read none.
  for (const Case& k : {Case{FlowType::Lsd, 2}, Case{FlowType::Drifting, 0}, Case{FlowType::Pointwise, 0}}) {
    SCOPED_TRACE(to_string(k.type));
    Checkpoint ck;
    ck.config.flow_lm.flow_type = k.type;
    auto lm = load(ck.root, ck.config);
    ASSERT_TRUE(lm) << lm.error().to_string();
    EXPECT_EQ(lm->flow_net().num_time_conds(), k.time_embedders);
    EXPECT_EQ(lm->flow_type(), k.type);
    const auto unused = ck.root.store().unused();
    // Twelve tensors sit under time_embed in the checkpoint, and all of them are unused exactly
    // when no embedder is read.
    EXPECT_EQ(unused.size(), k.time_embedders == 0 ? 12u : 0u);
    for (const auto& name : unused) EXPECT_TRUE(name.starts_with("flow_lm.flow_net.time_embed.")) << name;
  }
  // Without z_dim no z_proj is read even when the checkpoint has one.
  Checkpoint with_z(16);
  tts_model::TTSConfig c = with_z.config;
  // The checkpoint keeps its z_proj while the configuration drops z_dim, so the condition width
  // becomes d_model, 32.
  c.flow_lm.z_dim.reset();
  // Replaced with 32-column tensors to match the condition width that applies without z_dim.
  with_z.wb.set("flow_lm.out_eos.weight", Tensor::zeros(Shape{1, 32}).value());
  with_z.wb.set("flow_lm.flow_net.cond_embed.weight", Tensor::zeros(Shape{24, 32}).value());
  // finish is called again after the replacements to get a root that holds them.
  const tensor::WeightPath root = with_z.wb.finish();
  auto lm = load(root, c);
  ASSERT_TRUE(lm) << lm.error().to_string();
  EXPECT_FALSE(lm->z_proj());
  EXPECT_EQ(root.store().unused(), std::vector<std::string>{"flow_lm.z_proj.weight"});
}

TEST(FlowLM, GeluFollowsTheConfigurationOrTheModelId) {
  Checkpoint ck;
  struct Case {
    std::optional<Gelu> given;
    bool has_model_id;
    Gelu want;
  };
  // With no gelu given, a model id selects Erf and its absence selects Tanh; a given gelu wins
  // either way.
  for (const Case& k : {Case{std::nullopt, true, Gelu::Erf}, Case{std::nullopt, false, Gelu::Tanh},
                        Case{Gelu::Tanh, true, Gelu::Tanh}, Case{Gelu::Erf, false, Gelu::Erf}}) {
    tts_model::TTSConfig c = ck.config;
    c.flow_lm.gelu = k.given;
    // Only the presence of a model id varies between cases.
    if (k.has_model_id) c.model_id = tts_model::ModelId{"x", 1};
    auto lm = load(ck.root, c);
    ASSERT_TRUE(lm);
    // Every layer carries the resolved gelu.
    for (const auto& layer : lm->transformer().layers()) EXPECT_EQ(layer.gelu, k.want);
  }
}

TEST(FlowLM, LoadFailures) {
  struct Case {
    std::string_view name;
    std::function<void(tts_model::TTSConfig&, WeightBuilder&)> change;
    std::string_view error;
  };
  // Each case changes one thing on a fresh small configuration and checkpoint, and expects loading
  // to fail with exactly this text.
  const Case cases[] = {
      {"no out_eos bias", [](auto&, WeightBuilder& wb) { wb.remove("flow_lm.out_eos.bias"); },
       "tensor 'flow_lm.out_eos.bias' not found"},
      {"bos_emb length",
       [](auto&, WeightBuilder& wb) { wb.set("flow_lm.bos_emb", Tensor::zeros(Shape{7}).value()); },
       "shape mismatch for tensor 'flow_lm.bos_emb': expected [8], found [7]"},
      {"heads", [](tts_model::TTSConfig& c, auto&) { c.flow_lm.num_heads = 5; },
       "the config's 5 attention heads do not divide its width 32"},
      {"key/value heads", [](tts_model::TTSConfig& c, auto&) { c.flow_lm.num_kv_heads = 3; },
       "the config's 3 key/value heads do not divide its 4 attention heads"},
      {"z_dim without z_proj", [](tts_model::TTSConfig& c, auto&) { c.flow_lm.z_dim = 32; },
       "tensor 'flow_lm.z_proj.weight' not found"},
      {"rotary period", [](tts_model::TTSConfig& c, auto&) { c.flow_lm.max_period = 0.0f; },
       "the config's flow_lm max_period is 0; a rotary period must be positive"},
      {"text conditioner", [](auto&, WeightBuilder& wb) { wb.remove("flow_lm.conditioner.embed.weight"); },
       "tensor 'flow_lm.conditioner.embed.weight' not found"},
      {"voice condition without projection",
       [](tts_model::TTSConfig& c, auto&) {
         // A 6-wide continuous condition with no output projection to the model width 32.
         c.conditioners.push_back(conditioners::ConditionerConfig{conditioners::ConditionerConfig::Continuous{
             "padding_bonus", conditioners::ContinuousConditionerConfig{1.0f, 6}}});
       },
       "conditioner of dim 6 has no output_proj to 32"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Configuration and weights are rebuilt per case, so one case's change never reaches the next.
    tts_model::TTSConfig c = testing::small_flow_lm_config();
    WeightBuilder wb(7);
    testing::add_flow_lm_weights(wb, c);
    k.change(c, wb);
    auto lm = load(wb.finish(), c);
    ASSERT_FALSE(lm);
    EXPECT_EQ(lm.error().to_string(), k.error);
  }
}

TEST(FlowLM, StepEmbedding) {
  Checkpoint ck;
  auto lm = load(ck.root, ck.config);
  ASSERT_TRUE(lm);
  // BOS for batch 2 repeats the single bos_emb row once per batch element.
  auto bos = lm->step_embedding(StepInput::bos(2));
  ASSERT_TRUE(bos);
  EXPECT_EQ(bos->shape(), (Shape{2, 1, 8}));
  const std::vector<float> row = ck.wb.at("flow_lm.bos_emb").to_vec();
  std::vector<float> want = row;
  want.insert(want.end(), row.begin(), row.end());
  EXPECT_EQ(bos->to_vec(), want);
  const Tensor latent = Tensor::ones(Shape{1, 3, 8}).value();
  // A previous latent passes through as the same tensor, sharing its storage.
  auto prev = lm->step_embedding(StepInput::previous(latent));
  ASSERT_TRUE(prev);
  EXPECT_TRUE(prev->shares_storage_with(latent));
  EXPECT_EQ(prev->shape(), latent.shape());
}

}  // namespace
}  // namespace vtts::flow_lm
