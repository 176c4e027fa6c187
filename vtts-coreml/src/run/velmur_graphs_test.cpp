// The engine's real flow and codec graphs, exported from a generated
// checkpoint, compiled, loaded and run through the runtime layer.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "coreml/model.pb.h"
#include "package/package.hpp"
#include "run/run.hpp"
#include "velmur/flow_lm/flow_lm.hpp"
#include "velmur/mimi/mimi.hpp"
#include "velmur/testing/graph_weights.hpp"
#include "velmur_testing/scoped_env.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts_coreml::run {
namespace {

namespace fs = std::filesystem;

using ::velmur::testing::ScopedEnv;
using ::velmur::testing::TempDir;

// Writes the graph and its weights as `name`.mlpackage in dir, then loads it compiled beside it
// with the .mlmodelc extension and acceleration on. The checks are EXPECTs because a helper that
// returns a value cannot use ASSERT.
Model load(mil::Finished&& g, const fs::path& dir, const std::string& name) {
  const fs::path pkg = dir / (name + ".mlpackage");
  auto written = package::write_mlpackage_with_weights(pkg, *g.model, std::move(g.weights));
  EXPECT_TRUE(written) << written.error();
  auto m = Model::load(pkg, fs::path(pkg).replace_extension("mlmodelc"), true);
  EXPECT_TRUE(m) << m.error();
  return std::move(m).value();  // a failed load ends the test, not the process
}

// Every input of the model with its described shape, and values for all but `skip`.
struct Inputs {
  // shapes[i] pairs input i's name with its sizes, and values[i] holds that many floats (the
  // product of the sizes), in the model's own input order.
  std::vector<InputShape> shapes;
  std::vector<std::vector<float>> values;
};
// Fills every input, key/value and state inputs included, with normal draws of mean 0 and
// deviation 0.5. The generator is seeded with `seed`, so a run repeats exactly. Sizes {1, 3, 16}
// give 48 values.
Inputs inputs_of(const Model& m, uint32_t seed) {
  Inputs in;
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 0.5f);
  for (const auto& f : m.model().description().inputs) {
    std::vector<size_t> shape = sizes_of(f.shape);
    size_t n = 1;
    for (size_t d : shape) n *= d;
    std::vector<float> v(n);
    for (auto& x : v) x = nd(rng);
    in.shapes.push_back({f.name, shape});
    in.values.push_back(std::move(v));
  }
  return in;
}

// True for an empty vector; stops at the first NaN or infinity.
bool all_finite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

TEST(VelmurGraphs, FlowStepAndPrefillRun) {
  const TempDir dir;
  const ScopedEnv tmpdir("TMPDIR", dir.make_dir("tmp"));  // the compiler's scratch copies go with it
  const velmur::driver::DriverConfig c = testing::exportable_config();
  const Weights w = testing::weights_of(testing::exportable_tensors(),
                                        [](const std::string& n) { return n.starts_with("flow_lm."); });
  for (const size_t rows : {1, 3}) {
    SCOPED_TRACE(rows);
    // The 6 is the ring length that package_name also takes. Rows 1 is the step graph and rows 3 a
    // prefill graph.
    auto g = velmur::flow_lm::build(w, c, 6, rows, false);
    ASSERT_TRUE(g) << g.error();
    const Model m = load(std::move(*g), dir.path(), velmur::flow_lm::package_name(6, rows));
    EXPECT_EQ(m.input_types().at("emb"), coreml::ArrayDataType::Float16);
    auto in = inputs_of(m, 3);
    // No buffers are bound, so the session creates every input from its described shape, the
    // key/value ones too.
    auto session = m.session(in.shapes, {});
    ASSERT_TRUE(session) << session.error();
    std::vector<InputValues> values;
    for (size_t i = 0; i < in.shapes.size(); ++i) values.push_back({in.shapes[i].first, in.values[i]});
    auto out = m.predict(*session, values);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->at("next_latent").size(), 32u);
    EXPECT_EQ(out->at("eos").size(), 1u);
    // The count Flow::step demands: layers × heads × rows × head width, here 2 · 2 · rows · 16.
    EXPECT_EQ(out->at("k_new").size(), 2u * 2 * rows * 16);
    for (const auto& [name, v] : *out) EXPECT_TRUE(all_finite(v)) << name;
  }
}

TEST(VelmurGraphs, CodecFramesFeedTheirStatesBack) {
  const TempDir dir;
  const ScopedEnv tmpdir("TMPDIR", dir.make_dir("tmp"));  // the compiler's scratch copies go with it
  const size_t n = 40;
  // n = 40 is the codec's column count, window + 16, so the tensors and the package are both named
  // by the window, 24.
  auto g = velmur::mimi::build(testing::weights_of(testing::exportable_tensors(n - 16)), n);
  ASSERT_TRUE(g) << g.error();
  const Model m = load(std::move(*g), dir.path(), velmur::mimi::package_name(n - 16));
  auto in = inputs_of(m, 5);
  // Inputs from index 4 on are taken as the streaming states and zeroed, as a fresh stream starts;
  // the first four keep their random values.
  for (size_t i = 4; i < in.values.size(); ++i) std::fill(in.values[i].begin(), in.values[i].end(), 0.0f);
  auto session = m.session(in.shapes, {}).value();
  for (int frame = 0; frame < 2; ++frame) {
    std::vector<InputValues> values;
    for (size_t i = 0; i < in.shapes.size(); ++i) values.push_back({in.shapes[i].first, in.values[i]});
    auto out = m.predict(session, values);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->at("pcm").size(), 1920u);
    EXPECT_TRUE(all_finite(out->at("pcm")));
    // Each state input takes the output named after it plus `_out`, so frame 1 runs from frame 0's
    // states while latent, tables and mask stay the same.
    for (size_t i = 4; i < in.shapes.size(); ++i) in.values[i] = out->at(in.shapes[i].first + "_out");
  }
}

}  // namespace
}  // namespace vtts_coreml::run
