// The built graphs run through the model runtime compute what the CPU engine
// computes on the same generated weights: the codec graph with its states fed
// back frame by frame against the streaming codec decoder, the flow step graph
// against the flow model, and the prefill graph against steps alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_gen.hpp"
#include "package/package.hpp"
#include "run/run.hpp"
#include "tensor/weight_writer.hpp"
#include "tts_model/config.hpp"
#include "tts_model/tts_model.hpp"
#include "velmur/flow_lm/flow_lm.hpp"
#include "velmur/mimi/mimi.hpp"
#include "velmur/testing/graph_weights.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts_coreml::velmur {
namespace {

namespace fs = std::filesystem;
using testing::exportable_tensors;
using testing::weights_of;
using Outputs = std::map<std::string, std::vector<float>>;

// Codec window used both for the generated checkpoint and for the codec package name. The codec
// test runs 40 frames of 16 positions each, so its positions run far past this window.
constexpr std::uint64_t kWindow = 24;  // the codec's attention window W

// A built graph written as a package, compiled and loaded by the runtime.
run::Model load_graph(mil::Finished built, const fs::path& dir, const std::string& name) {
  const fs::path pkg = dir / (name + ".mlpackage");
  // The weights are moved out of the built graph, so `built` cannot be written a second time.
  auto written = package::write_mlpackage_with_weights(pkg, *built.model, std::move(built.weights));
  EXPECT_TRUE(written) << written.error();
  // The compiled model goes next to the package, under the same name with the .mlmodelc extension.
  auto model = run::Model::load(pkg, dir / (name + ".mlmodelc"), false);
  if (!model) ADD_FAILURE() << model.error();
  return std::move(model).value();  // a failed load ends the test, not the process
}

// The CPU speech model over the same generated tensors.
vtts::tts_model::TTSModel cpu_model() {
  const auto spec = vtts::checkpoint_gen::exportable(kWindow);
  // The generated tensors go through safetensors bytes and back, so the CPU engine loads exactly
  // the tensors the graphs were built from.
  tensor::SafetensorsWriter writer;
  for (const auto& [name, t] : exportable_tensors(kWindow)) EXPECT_TRUE(writer.add(name, t));
  auto bytes = writer.to_bytes();
  auto store = tensor::WeightStore::from_bytes(*bytes, tensor::WeightFormat::Safetensors);
  EXPECT_TRUE(store);
  auto config = vtts::tts_model::parse_tts_config(vtts::checkpoint_gen::config_json(spec));
  EXPECT_TRUE(config);
  // F32 weights keep the CPU side at full precision. The graphs' float16 error then shows against
  // an f32 reference.
  auto model = vtts::tts_model::TTSModel::load(store->root(), nullptr, *config, {}, vtts::weight_type::WeightType::F32);
  if (!model) ADD_FAILURE() << model.error().to_string();
  return std::move(model).value();
}

// Seeded values in [-scale, scale).
std::vector<float> seeded(std::size_t n, std::uint64_t seed, float scale = 1.0f) {
  std::vector<float> out(n);
  // Mixing the seed first keeps neighbouring seeds such as 1 and 2 from producing neighbouring
  // sequences.
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& v : out) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Only the top 24 bits of the state are used, scaled by 2/2^24 and shifted by -1. Bits 0 give
    // -scale, and bits 2^24 - 1 give just under +scale.
    v = scale * (static_cast<float>(s >> 40) * (2.0f / 16777216.0f) - 1.0f);
  }
  return out;
}

// The L2 norm of the difference is divided by the L2 norm of `want`. Only want.size() elements of
// `got` are read. The floor on the norm avoids dividing by zero when `want` is all zeros.
float rel_error(std::span<const float> got, std::span<const float> want) {
  double diff = 0, norm = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    diff += (got[i] - want[i]) * double(got[i] - want[i]);
    norm += double(want[i]) * want[i];
  }
  return static_cast<float>(std::sqrt(diff / std::max(norm, 1e-30)));
}

TEST(GraphParity, CodecGraphStreamsTheCpuDecodersAudioPastItsWindow) {
  // The codec graph's window is 40 positions: the 24 of kWindow plus the 16 of the frame being
  // decoded.
  const std::size_t n = kWindow + 16;
  const Weights weights = weights_of(exportable_tensors(kWindow), [](const std::string& name) {
    // Besides the codec tensors, the codec graph reads the flow model's emb_ tensors.
    return name.starts_with("mimi.") || name.starts_with("flow_lm.emb_");
  });
  auto built = mimi::build(weights, n);
  ASSERT_TRUE(built) << built.error();
  ::velmur::testing::TempDir dir("graphs-parity");
  const run::Model model = load_graph(std::move(*built), dir.path(), mimi::package_name(kWindow));

  // Every state starts as zeros of the size its shape gives, which matches the freshly initialised
  // CPU decoder state.
  const std::vector<mimi::StateSpec> states = mimi::state_spec(n);
  std::vector<run::InputShape> creates{{"latent", {1, 1, 32}}, {"cos", {1, 1, 16, 64}}, {"sin", {1, 1, 16, 64}},
                                       {"mask", {1, 1, 16, n}}};
  std::vector<std::vector<float>> state_values;
  for (const auto& s : states) {
    creates.emplace_back(s.name, s.shape);
    std::size_t count = 1;
    for (std::size_t d : s.shape) count *= d;
    state_values.emplace_back(count, 0.0f);
  }
  auto session = model.session(creates, {});
  ASSERT_TRUE(session) << session.error();

  const auto cpu = cpu_model();
  auto cpu_state = cpu.mimi().init_state(1, 0);
  ASSERT_TRUE(cpu_state);

  const std::size_t frames = kWindow + 16;
  float peak = 0.0f, worst = 0.0f;
  std::size_t worst_frame = 0;
  for (std::size_t m = 0; m < frames; ++m) {
    const std::vector<float> latent = seeded(32, m + 1);
    // Rotary tables of the frame's 16 positions, each angle in two neighbouring columns.
    std::vector<float> cos(16 * 64), sin(16 * 64);
    for (std::size_t i = 0; i < 16; ++i)
      for (std::size_t k = 0; k < 32; ++k) {
        // Column pair k of row i gets the angle for absolute position 16m + i. Both columns of the
        // pair hold the same value, which is the interleaved layout, not the half-split layout of
        // the flow graph.
        const float angle = static_cast<float>(16 * m + i) / std::pow(10000.0f, static_cast<float>(k) / 32.0f);
        cos[i * 64 + 2 * k] = cos[i * 64 + 2 * k + 1] = std::cos(angle);
        sin[i * 64 + 2 * k] = sin[i * 64 + 2 * k + 1] = std::sin(angle);
      }
    std::vector<float> mask(16 * n, -10000.0f);
    // Row i sees columns i through i + 24. Column 24 + i is its own new position, so this range is
    // a causal window. Columns whose absolute position 16m + c is below 24 are never written. For
    // example, at m = 0 only columns 24..24+i open up, and at m = 1 columns 8 and above open up.
    for (std::size_t i = 0; i < 16; ++i)
      for (std::size_t c = i; c <= i + kWindow && c < n; ++c)
        if (16 * m + c >= kWindow) mask[i * n + c] = 0.0f;
    std::vector<run::InputValues> inputs{{"latent", latent}, {"cos", cos}, {"sin", sin}, {"mask", mask}};
    for (std::size_t s = 0; s < states.size(); ++s) inputs.emplace_back(states[s].name, state_values[s]);
    auto out = model.predict(*session, inputs);
    ASSERT_TRUE(out) << out.error();
    // Each state's _out output becomes the next frame's input. Without this every frame would
    // decode from empty history.
    for (std::size_t s = 0; s < states.size(); ++s) state_values[s] = out->at(states[s].name + "_out");

    auto x = tensor::Tensor::from_vec(latent, tensor::Shape{1, 1, 32});
    ASSERT_TRUE(x);
    // The CPU decoder carries its streaming state in cpu_state, frame by frame in step with the
    // graph.
    auto want = cpu.decode_latent(*x, *cpu_state);
    ASSERT_TRUE(want) << want.error().to_string();
    const std::vector<float> ref = want->to_vec();
    const std::vector<float>& pcm = out->at("pcm");
    ASSERT_EQ(pcm.size(), ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) {
      peak = std::max(peak, std::abs(ref[i]));
      // The worst absolute error and its frame are kept for the failure message.
      if (std::abs(pcm[i] - ref[i]) > worst) {
        worst = std::abs(pcm[i] - ref[i]);
        worst_frame = m;
      }
    }
  }
  ASSERT_GT(peak, 0.0f);
  // The tolerance scales with the largest reference sample, so the same bound holds whatever the
  // audio's amplitude.
  EXPECT_LE(worst, 1e-4f * peak) << "frame " << worst_frame << ", peak " << peak;
}

// The driver's side of a flow graph: the ring of keys and values it keeps
// outside the graph, written back after every prediction.
struct Ring {
  std::size_t layers, heads, ctx, hd;
  // Keys and values are laid out as [layers, heads, ctx, hd], matching the graph's k_all_in and
  // v_all_in.
  std::vector<float> k, v;
  // A ring slot is attended only once it is marked valid. All slots start invalid, so an empty
  // ring adds nothing to attention.
  std::vector<bool> valid;
  // Counts every row written, padding included. A row's slot is pos modulo ctx.
  std::size_t pos = 0;

  Ring(std::size_t l, std::size_t h, std::size_t c, std::size_t d)
      : layers(l), heads(h), ctx(c), hd(d), k(l * h * c * d), v(l * h * c * d), valid(c) {}

  // One prediction of t rows at RoPE position p; returns the graph's outputs.
  Outputs step(const run::Model& model, run::Session& session, std::size_t t, std::size_t p,
               const std::vector<float>& emb, const std::vector<float>& noise, const std::vector<bool>& flags) {
    // The half-split layout needs one angle per pair j, so the tables have hd/2 columns, unlike
    // the duplicated columns of the codec.
    const std::size_t half = hd / 2;
    // Each row of the mask covers ctx ring columns followed by the t new rows. It starts fully
    // masked.
    std::vector<float> cos(t * half), sin(t * half), mask(t * (ctx + t), -10000.0f);
    for (std::size_t i = 0; i < t; ++i) {
      for (std::size_t j = 0; j < half; ++j) {
        const float angle =
            static_cast<float>(p + i) / std::pow(10000.0f, static_cast<float>(j) / static_cast<float>(half));
        cos[i * half + j] = std::cos(angle);
        sin[i * half + j] = std::sin(angle);
      }
      for (std::size_t c = 0; c < ctx; ++c)
        if (valid[c]) mask[i * (ctx + t) + c] = 0.0f;
      // Among the new rows, row i sees rows 0 through i, which makes the new rows causal.
      for (std::size_t r = 0; r <= i; ++r) mask[i * (ctx + t) + ctx + r] = 0.0f;
    }
    const run::InputValues inputs[] = {{"emb", emb},   {"cos", cos},       {"sin", sin},      {"mask", mask},
                                       {"noise", noise}, {"k_all_in", k}, {"v_all_in", v}};
    auto out = model.predict(session, inputs);
    EXPECT_TRUE(out) << out.error();
    const std::vector<float>& kn = out.value().at("k_new");
    const std::vector<float>& vn = out->at("v_new");
    for (std::size_t lh = 0; lh < layers * heads; ++lh)
      for (std::size_t r = 0; r < t; ++r)
        for (std::size_t x = 0; x < hd; ++x) {
          // k_new is [layers·heads, t, hd], and row r goes to slot (pos + r) % ctx. For example,
          // with ctx 12, pos 11 and t 2, the rows land in slots 11 and 0.
          const std::size_t to = (lh * ctx + (pos + r) % ctx) * hd + x, from = (lh * t + r) * hd + x;
          k[to] = kn[from];
          v[to] = vn[from];
        }
    // One flag per new row. A false flag, such as a padding row's, leaves its slot invalid so
    // later predictions skip it.
    for (std::size_t i = 0; i < flags.size(); ++i) valid[(pos + i) % ctx] = flags[i];
    pos += t;
    return std::move(out).value();
  }
};

bool is_flow(const std::string& name) { return name.starts_with("flow_lm."); }

bool config_rms_var() {
  auto config = vtts::tts_model::parse_tts_config(vtts::checkpoint_gen::config_json(vtts::checkpoint_gen::exportable(kWindow)));
  // The time-embedding norm comes from the generated config, so the graph and the CPU model use
  // the same norm.
  return config && config->flow_lm.time_rms_norm == vtts::mlp::TimeRmsNorm::RmsVar;
}

std::pair<run::Model, run::Session> flow_graph(const Weights& weights, std::size_t ctx, std::size_t rows,
                                               const fs::path& dir) {
  const driver::DriverConfig c = testing::exportable_config();
  auto built = flow_lm::build(weights, c, ctx, rows, config_rms_var());
  EXPECT_TRUE(built) << built.error();
  run::Model model = load_graph(std::move(built).value(), dir, flow_lm::package_name(ctx, rows));
  const std::size_t hd = c.d / c.heads;
  // These shapes are the flow graph's declared inputs: one row set of width d, half-width rotary
  // tables, and the ctx + rows mask.
  const run::InputShape creates[] = {{"emb", {1, rows, c.d}},          {"cos", {1, 1, rows, hd / 2}},
                                     {"sin", {1, 1, rows, hd / 2}},    {"mask", {1, 1, rows, ctx + rows}},
                                     {"noise", {1, c.ldim}},           {"k_all_in", {c.layers, c.heads, ctx, hd}},
                                     {"v_all_in", {c.layers, c.heads, ctx, hd}}};
  auto session = model.session(creates, {});
  EXPECT_TRUE(session) << session.error();
  return {std::move(model), std::move(session).value()};
}

// Makes the CPU sampler draw zero noise, matching the zeros the graph receives as its noise input.
class ZeroNoise final : public vtts::flow_lm::Rng {
 public:
  float sample() override { return 0.0f; }
};

TEST(GraphParity, FlowStepGraphMatchesTheCpuFlowModelWithZeroNoise) {
  const driver::DriverConfig c = testing::exportable_config();
  const Weights weights = weights_of(exportable_tensors(kWindow), is_flow);
  ::velmur::testing::TempDir dir("graphs-parity");
  // ctx 12 holds the 5 prompt rows and the step row, so the ring never wraps in this test.
  const std::size_t ctx = 12, prompt = 5;
  auto [model, session] = flow_graph(weights, ctx, 1, dir.path());

  // A prompt of five rows of the model width, then the first frame from bos.
  const std::vector<float> rows = seeded(prompt * c.d, 7);
  const auto cpu = cpu_model();
  auto state = cpu.init_flow_lm_state(1, ctx);
  ASSERT_TRUE(state);
  auto cond = tensor::Tensor::from_vec(rows, tensor::Shape{1, prompt, c.d});
  auto no_latents = tensor::Tensor::zeros(tensor::Shape{1, 0, c.ldim});
  auto no_prefix = tensor::Tensor::zeros(tensor::Shape{1, 0, c.d});
  ASSERT_TRUE(cond && no_latents && no_prefix);
  // The CPU model runs the prompt through its backbone and advances its state by 5 positions.
  ASSERT_TRUE(cpu.run_backbone_and_increment(*state, *cond, *no_latents));
  ZeroNoise zero;
  auto want = cpu.flow_lm().sample_next_latent_parts(vtts::flow_lm::StepInput::bos(1), *no_prefix, *state, 1, zero);
  ASSERT_TRUE(want) << want.error().to_string();
  ASSERT_FALSE(cpu.flow_lm().conditions());  // the generated checkpoint adds none

  Ring ring(c.layers, c.heads, ctx, c.d / c.heads);
  const std::vector<float> zeros(c.ldim, 0.0f);
  for (std::size_t r = 0; r < prompt; ++r) {
    const std::vector<float> row(rows.begin() + static_cast<std::ptrdiff_t>(r * c.d),
                                 rows.begin() + static_cast<std::ptrdiff_t>((r + 1) * c.d));
    // Prompt rows go in one per prediction at positions 0 to 4, only to fill the ring. Their
    // outputs are ignored.
    ring.step(model, session, 1, r, row, zeros, {true});
  }
  // The step input: bos through the latent input projection.
  const auto w_in = weights.data("flow_lm.input_linear.weight").value();
  const auto bos = weights.data("flow_lm.bos_emb").value();
  std::vector<float> emb(c.d, 0.0f);
  for (std::size_t j = 0; j < c.d; ++j)
    for (std::size_t k = 0; k < c.ldim; ++k) emb[j] += w_in[j * c.ldim + k] * bos[k];
  const Outputs got = ring.step(model, session, 1, prompt, emb, zeros, {true});

  const std::vector<float> latent = want->latent.to_vec();
  // A loose 1e-2 relative bound allows for the graph computing in float16.
  EXPECT_LT(rel_error(got.at("next_latent"), latent), 1e-2f);
  const float eos = want->eos_logits.to_vec().front();
  // The bound on eos is 1e-2 absolute, or relative once the logit's magnitude exceeds 1.
  EXPECT_NEAR(got.at("eos").front(), eos, 1e-2f * std::max(1.0f, std::abs(eos)));
}

TEST(GraphParity, PrefillThenStepEqualsStepsAlone) {
  const driver::DriverConfig c = testing::exportable_config();
  const Weights weights = weights_of(exportable_tensors(kWindow), is_flow);
  ::velmur::testing::TempDir dir("graphs-parity");
  const std::size_t ctx = 12, rows = 4, tokens = 3;
  auto [step_model, step_session] = flow_graph(weights, ctx, 1, dir.path());
  auto [prefill_model, prefill_session] = flow_graph(weights, ctx, rows, dir.path());

  // Three token rows and one padding row the mask keeps out.
  std::vector<float> block = seeded(tokens * c.d, 11);
  // A zero row pads the three tokens up to the prefill graph's four rows.
  block.resize(rows * c.d, 0.0f);
  const std::vector<float> noise = seeded(c.ldim, 13, 0.7f);
  const std::vector<float> next = seeded(c.d, 17);

  Ring batched(c.layers, c.heads, ctx, c.d / c.heads);
  // The padding row's false flag keeps its slot invalid. pos still advances by 4, so the next row
  // lands in slot 4 while its RoPE position is 3.
  batched.step(prefill_model, prefill_session, rows, 0, block, noise, {true, true, true, false});
  // In the stepped ring the same row lands in slot 3. The results can still agree because
  // attention depends on which slots are valid and on the rotated keys, not on slot order.
  const Outputs a = batched.step(step_model, step_session, 1, tokens, next, noise, {true});

  Ring single(c.layers, c.heads, ctx, c.d / c.heads);
  for (std::size_t r = 0; r < tokens; ++r) {
    const std::vector<float> row(block.begin() + static_cast<std::ptrdiff_t>(r * c.d),
                                 block.begin() + static_cast<std::ptrdiff_t>((r + 1) * c.d));
    single.step(step_model, step_session, 1, r, row, noise, {true});
  }
  const Outputs b = single.step(step_model, step_session, 1, tokens, next, noise, {true});

  EXPECT_LT(rel_error(a.at("next_latent"), b.at("next_latent")), 1e-2f);
  EXPECT_NEAR(a.at("eos").front(), b.at("eos").front(), 1e-2f * std::max(1.0f, std::abs(b.at("eos").front())));
  // The new row's keys agree too: the ring holds the same positions.
  EXPECT_LT(rel_error(a.at("k_new"), b.at("k_new")), 1e-2f);
}

}  // namespace
}  // namespace vtts_coreml::velmur
