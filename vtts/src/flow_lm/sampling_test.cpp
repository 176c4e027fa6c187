/*
 * Tests latent sampling on the small flow LM: the noise count each step draws, how each flow type
 * turns noise into a latent, and the end-of-speech rule. It also covers classifier-free guidance,
 * error paths that draw nothing and leave states untouched, reproducibility from a seed, and one
 * model shared by threads. Model loads weights from seed 5 and can fix the EOS logit.
 * CountingRng's values 0.01, 0.02, ... let a test rebuild the exact noise a sample used.
 */
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "flow_lm/flow_lm.hpp"
#include "tensor/ops.hpp"
#include "testing/flow_lm_weights.hpp"

namespace vtts::flow_lm {
namespace {

using tensor::Shape;
using tensor::Tensor;
using testing::WeightBuilder;

// Noise values 0.01, 0.02, ... with the number of draws counted.
class CountingRng final : public Rng {
 public:
  // Pre-increments, so the first draw is 0.01 and count is the number of draws so far.
  float sample() override { return 0.01f * static_cast<float>(++count); }
  uint64_t count = 0;
};

// Batch 1, no positions, width 32: a step with no prefix.
const Tensor kNoPrefix = Tensor::zeros(Shape{1, 0, 32}).value();

// The small flow LM of one flow type; out_eos may be replaced to fix the EOS logit.
struct Model {
  tts_model::TTSConfig config = testing::small_flow_lm_config();
  WeightBuilder wb{5};
  std::optional<FlowLM> lm;

  explicit Model(FlowType type = FlowType::Lsd, std::optional<float> eos_logit = std::nullopt) {
    config.flow_lm.flow_type = type;
    testing::add_flow_lm_weights(wb, config);
    // With a zero weight, the logit equals the bias whatever the condition.
    if (eos_logit) {
      wb.set("flow_lm.out_eos.weight", Tensor::zeros(Shape{1, 32}).value());
      wb.set("flow_lm.out_eos.bias", Tensor::full(Shape{1}, *eos_logit).value());
    }
    auto loaded = FlowLM::load(wb.finish().pp("flow_lm"), nullptr, config, {}, weight_type::WeightType::F32);
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    lm.emplace(std::move(*loaded));
  }
  FlowLMState state() const { return lm->init_state(2, 16).value(); }
  FlowLMState state1() const { return lm->init_state(1, 16).value(); }
};

TEST(LatentSampling, DrawsBatchTimesLdimValuesForEveryFlowType) {
  for (FlowType type : {FlowType::Lsd, FlowType::Drifting, FlowType::Pointwise}) {
    Model m(type);
    // Every step draws batch * 8 values whatever the step count or flow type, 0 steps included.
    for (uint64_t steps : {0u, 1u, 4u}) {
      for (uint64_t batch : {1u, 2u}) {
        SCOPED_TRACE(fmt::format("{} steps {} batch {}", to_string(type), steps, batch));
        FlowLMState s = m.lm->init_state(batch, 16).value();
        CountingRng rng;
        const Tensor prefix = Tensor::zeros(Shape{batch, 0, 32}).value();
        auto first = m.lm->sample_next_latent_parts(StepInput::bos(batch), prefix, s, steps, rng);
        ASSERT_TRUE(first) << first.error().to_string();
        EXPECT_EQ(rng.count, batch * 8);
        EXPECT_EQ(first->latent.shape(), (Shape{batch, 1, 8}));
        EXPECT_EQ(first->eos_logits.shape(), (Shape{batch, 1}));
        auto next = m.lm->sample_next_latent_parts(StepInput::previous(first->latent), prefix, s, steps, rng);
        ASSERT_TRUE(next);
        EXPECT_EQ(rng.count, 2 * batch * 8);
        // Guidance draws once for both branches.
        FlowLMState u = m.lm->init_state(batch, 16).value();
        FlowLMState c = m.lm->init_state(batch, 16).value();
        // Guidance runs two backbones but a single sample, so the count grows by only one step's
        // batch * 8.
        auto guided = m.lm->sample_next_latent_cfg(StepInput::bos(batch), prefix, c, u, steps, rng, 1.5f, 0.0f);
        ASSERT_TRUE(guided) << guided.error().to_string();
        EXPECT_EQ(rng.count, 3 * batch * 8);
      }
    }
  }
}

TEST(LatentSampling, FlowTypesDecodeTheNoiseInRowOrder) {
  testing::Rng r(9);
  const Tensor c = testing::random_tensor(r, Shape{2, 32});
  std::vector<float> nv(16);
  // These are the values CountingRng yields, so n is exactly the noise sample_from draws.
  for (size_t k = 0; k < nv.size(); ++k) nv[k] = 0.01f * static_cast<float>(k + 1);
  const Tensor n = Tensor::from_vec(nv, Shape{2, 8}).value();

  // "lsd" with no steps: the latent is the noise itself, value k at row k / 8, column k % 8.
  Model lsd(FlowType::Lsd);
  CountingRng rng;
  auto zero = lsd.lm->sample_from(c, 2, 0, rng);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->latent.shape(), (Shape{2, 1, 8}));
  EXPECT_EQ(zero->latent.to_vec(), nv);
  // The EOS logits are out_eos applied to the condition itself, untouched by the noise.
  const Tensor eos = tensor::linear(c, lsd.wb.at("flow_lm.out_eos.weight"), &lsd.wb.at("flow_lm.out_eos.bias")).value();
  EXPECT_EQ(zero->eos_logits.to_vec(), eos.to_vec());

  // Euler steps at the times (0, 1/N), ..., ((N-1)/N, 1): N = 4 is the
  // configured count, whose time conditions the model computes ahead; N = 3
  // computes them step by step. Both match the formula to the bit.
  for (const int steps : {4, 3}) {
    SCOPED_TRACE(steps);
    const float dt = 1.0f / static_cast<float>(steps);
    Tensor x = n;
    for (int i = 0; i < steps; ++i) {
      // Times of shape (2, 1), one per batch row, as lsd_decode builds when it computes times per
      // step.
      const std::array<Tensor, 2> times{
          Tensor::full(Shape{2, 1}, static_cast<float>(i) / static_cast<float>(steps)).value(),
          Tensor::full(Shape{2, 1}, static_cast<float>(i + 1) / static_cast<float>(steps)).value()};
      const Tensor v = lsd.lm->flow_net().forward(c, times, x).value();
      x = x.add(v.mul_scalar(dt).value()).value();
    }
    // Resetting count restarts the noise at 0.01, so it equals n again.
    rng.count = 0;
    auto sampled = lsd.lm->sample_from(c, 2, static_cast<uint64_t>(steps), rng);
    ASSERT_TRUE(sampled);
    EXPECT_EQ(sampled->latent.to_vec(), x.to_vec());
  }

  Model drifting(FlowType::Drifting);
  rng.count = 0;
  auto d = drifting.lm->sample_from(c, 2, 4, rng);
  ASSERT_TRUE(d);
  const Tensor v = drifting.lm->flow_net().forward(c, {}, n).value();
  EXPECT_EQ(d->latent.to_vec(), v.to_vec());

  Model pointwise(FlowType::Pointwise);
  rng.count = 0;
  auto p = pointwise.lm->sample_from(c, 2, 4, rng);
  ASSERT_TRUE(p);
  const Tensor pv = pointwise.lm->flow_net().forward(c, {}, n).value();
  EXPECT_EQ(p->latent.to_vec(), n.add(pv).value().to_vec());
}

TEST(LatentSampling, FailingEosHeadDrawsNothing) {
  Model m;
  CountingRng rng;
  // A 31-wide condition does not fit out_eos's 32 columns.
  auto bad = m.lm->sample_from(Tensor::zeros(Shape{1, 31}).value(), 1, 4, rng);
  EXPECT_FALSE(bad);
  EXPECT_EQ(rng.count, 0u);
}

TEST(LatentSampling, EndOfSpeechIsStrictlyAboveTheThreshold) {
  const float t = 0.5f;
  const float above = std::nextafter(t, 1.0f);
  struct Case {
    std::vector<float> logits;
    float threshold;
    bool want;
  };
  const Case cases[] = {
      {{t}, t, false},
      {{above}, t, true},
      {{NAN}, t, false},
      {{}, t, false},
      {{0.0f, 9.0f}, t, false},  // only the first row decides
      {{9.0f, 0.0f}, t, true},
      {{INFINITY}, INFINITY, false},
      {{-1.0f}, -INFINITY, true},
      {{1.0f}, NAN, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.logits) + " > " + std::to_string(k.threshold));
    // Shape (rows, 1); the empty case has zero rows.
    const Tensor logits = Tensor::from_vec(k.logits, Shape{k.logits.size(), 1}).value();
    EXPECT_EQ(is_end_of_speech(logits, k.threshold), k.want);
  }
}

TEST(LatentSampling, GuidedStepDecidesEndOfSpeechFromTheGuidedLogit) {
  // out_eos gives the bias whatever the condition, so the threshold decides alone.
  const float logit = 0.25f;
  struct Case {
    float eos_logit;
    float threshold;
    bool want;
  };
  // nextafter toward 0 puts the threshold just below the logit, the only case that ends speech; a
  // NaN logit compares false.
  const Case cases[] = {
      {logit, logit, false},
      {logit, std::nextafter(logit, 0.0f), true},
      {NAN, 0.0f, false},
  };
  for (const Case& k : cases) {
    Model m(FlowType::Lsd, k.eos_logit);
    FlowLMState c = m.state1(), u = m.state1();
    CountingRng rng;
    auto s = m.lm->sample_next_latent_cfg(StepInput::bos(1), kNoPrefix, c, u, 4, rng, 2.0f, k.threshold);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->is_end_of_speech, k.want);
  }
}

TEST(LatentSampling, GuidanceMixesTheTwoBranches) {
  Model m;
  testing::Rng r(4);
  const Tensor cond = testing::random_tensor(r, Shape{1, 1, 32});
  const Tensor uncond = testing::random_tensor(r, Shape{1, 1, 32});
  // A state carrying its own conditions, as one guidance branch.
  auto branch = [&](const Tensor& conditions) {
    FlowLMState s = m.state1();
    s.conditions = conditions;
    return s;
  };
  // Reference: the two newest positions, mixed by hand, sampled with the same noise.
  auto newest = [&](const Tensor& conditions) {
    FlowLMState s = branch(conditions);
    const Tensor y = m.lm->input_linear(m.lm->step_embedding(StepInput::bos(1)).value()).value();
    // A fresh state per call. With no z_dim, the newest position (1, 1, 32) reshapes to the (1,
    // 32) condition.
    return m.lm->backbone(y, kNoPrefix, 1, s).value().reshape(Shape{1, 32}).value();
  };
  const Tensor cc = newest(cond), cu = newest(uncond);
  // 0 selects the unconditioned branch and 1 the conditioned one; 3 and -0.5 extrapolate past
  // either side.
  for (float coef : {0.0f, 1.0f, 3.0f, -0.5f}) {
    SCOPED_TRACE(coef);
    FlowLMState c = branch(cond), u = branch(uncond);
    CountingRng rng;
    auto s = m.lm->sample_next_latent_cfg(StepInput::bos(1), kNoPrefix, c, u, 2, rng, coef, 0.0f);
    ASSERT_TRUE(s) << s.error().to_string();
    const Tensor g = cc.sub(cu).value().mul_scalar(coef).value().add(cu).value();
    // A fresh CountingRng gives the reference the same noise the guided step drew.
    CountingRng again;
    auto want = m.lm->sample_from(g, 1, 2, again);
    ASSERT_TRUE(want);
    EXPECT_EQ(s->latent.to_vec(), want->latent.to_vec());
    // Each branch advanced by the one BOS position.
    EXPECT_EQ(std::get<transformer::StreamingMHAState>(c.transformer.layers[0]).filled(), 1u);
    EXPECT_EQ(std::get<transformer::StreamingMHAState>(u.transformer.layers[0]).filled(), 1u);
  }
}

TEST(LatentSampling, RefusesANonFiniteGuidanceCoefficient) {
  Model m;
  for (float coef : {NAN, INFINITY, -INFINITY}) {
    FlowLMState c = m.state1(), u = m.state1();
    CountingRng rng;
    auto s = m.lm->sample_next_latent_cfg(StepInput::bos(1), kNoPrefix, c, u, 4, rng, coef, 0.0f);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().to_string().starts_with("the guidance coefficient must be a finite number, got "))
        << s.error().to_string();
    // The coefficient is refused before any draw or backbone pass.
    EXPECT_EQ(rng.count, 0u);
    EXPECT_EQ(std::get<transformer::StreamingMHAState>(c.transformer.layers[0]).filled(), 0u);
  }
}

TEST(LatentSampling, SeededNoiseGivesTheSameFramesAndZeroTemperatureIsDeterministic) {
  Model m;
  auto run = [&](uint64_t seed, float temperature) {
    auto rng = NormalRng::create(seed, temperature);
    EXPECT_TRUE(rng);
    FlowLMState s = m.state1();
    std::vector<float> frames;
    StepInput input = StepInput::bos(1);
    for (int i = 0; i < 3; ++i) {
      auto r = m.lm->sample_next_latent_parts(input, kNoPrefix, s, 4, *rng);
      EXPECT_TRUE(r);
      const auto v = r->latent.to_vec();
      frames.insert(frames.end(), v.begin(), v.end());
      input = StepInput::previous(r->latent);
    }
    return frames;
  };
  // The same seed gives the same frames; another seed gives different ones.
  EXPECT_EQ(run(42, 0.7f), run(42, 0.7f));
  EXPECT_NE(run(42, 0.7f), run(43, 0.7f));
  // At temperature 0 every noise value is 0, so the seed no longer matters.
  EXPECT_EQ(run(1, 0.0f), run(2, 0.0f));
}

TEST(LatentSampling, SharedModelServesSeveralThreads) {
  Model m;
  // Each run owns its generator and both states; only the const model is shared.
  auto run = [&](uint64_t seed) {
    auto rng = NormalRng::create(seed, 0.7f).value();
    FlowLMState c = m.state1(), u = m.state1();
    std::vector<float> frames;
    StepInput input = StepInput::bos(1);
    for (int i = 0; i < 4; ++i) {
      auto r = m.lm->sample_next_latent_cfg(input, kNoPrefix, c, u, 4, rng, 1.5f, 0.0f);
      if (!r) return std::vector<float>{};
      const auto v = r->latent.to_vec();
      frames.insert(frames.end(), v.begin(), v.end());
      input = StepInput::previous(r->latent);
    }
    return frames;
  };
  std::vector<std::vector<float>> want;
  for (uint64_t seed = 0; seed < 4; ++seed) want.push_back(run(seed));
  std::vector<std::vector<float>> got(4);
  {
    std::vector<std::jthread> threads;
    // Each thread writes only its own slot of got, and the jthreads join when the block ends.
    for (uint64_t seed = 0; seed < 4; ++seed) threads.emplace_back([&, seed] { got[seed] = run(seed); });
  }
  for (uint64_t seed = 0; seed < 4; ++seed) {
    // An empty result would mean a step failed inside run.
    EXPECT_FALSE(want[seed].empty());
    EXPECT_EQ(got[seed], want[seed]) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vtts::flow_lm
