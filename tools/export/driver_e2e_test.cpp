// The speech driver on a model folder exported from a generated checkpoint:
// the real flow and codec graphs, host tensors and voice files.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "export/test_model.hpp"
#include "velmur/driver/driver.hpp"
#include "velmur/flow_lm/flow_lm.hpp"
#include "velmur/testing/graph_weights.hpp"
#include "velmur_testing/scoped_env.hpp"
#include "velmur_testing/temp_dir.hpp"
#include "weights/weights.hpp"

namespace vtts_coreml::velmur::driver {
namespace {

namespace fs = std::filesystem;

// One exported folder for the whole program: exporting builds the full-size codec.
class ExportedDriver : public ::testing::Test {
 protected:
  // Runs once before the suite's tests: the temporary folder must exist before TMPDIR can point
  // into it, and the checkpoint written under root_/ckpt is then exported to root_/model.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<::velmur::testing::TempDir>("driver-e2e");
    tmpdir_ = std::make_unique<::velmur::testing::ScopedEnv>("TMPDIR", dir_->make_dir("tmp"));
    root_ = dir_->path();
    auto done = vtts::model_export::write_test_model(root_ / "ckpt", folder());
    ASSERT_TRUE(done) << done.error();
  }
  static void TearDownTestSuite() {
    // The TMPDIR override goes before the folder it points into is removed, the reverse of the
    // order in which they were set up.
    tmpdir_.reset();
    dir_.reset();
  }

  static fs::path folder() { return root_ / "model"; }

  // What the engine fills from this folder's bundle.json.
  static DriverConfig config() {
    DriverConfig c = vtts_coreml::testing::exportable_config();
    // The second test loads flow packages named by ctx and prefill_len from the folder, so these
    // sizes have to match what the export built.
    c.ctx = 40;
    c.prefill_len = 8;
    c.mimi_window = 24;
    c.max_frames = 20;
    c.eos_threshold = 1000.0f;  // run to the budget
    c.temperature = 0.5f;
    return c;
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT_* macros only work in functions
  // returning void.
  static Voice alice() {
    auto w = Weights::open(folder() / "voices/alice.safetensors");
    EXPECT_TRUE(w) << w.error();
    auto emb = w->get("emb");
    EXPECT_TRUE(emb);
    Voice v;
    v.emb.assign(emb->values.begin(), emb->values.end());
    // A three-dimensional embedding takes its middle size as the row count, any other takes its
    // first: shape {1, 12, d} gives 12 positions.
    v.positions = emb->shape.size() == 3 ? emb->shape[1] : emb->shape[0];
    return v;
  }

  static inline std::unique_ptr<::velmur::testing::TempDir> dir_;
  static inline std::unique_ptr<::velmur::testing::ScopedEnv> tmpdir_;  // the compiler's scratch copies go with it
  static inline fs::path root_;
};

// The sink's lambda captures this, so a Collect has to outlive every generate call made with its
// sink.
struct Collect {
  std::vector<float> audio;
  std::size_t blocks = 0;
  Sink sink() {
    return [this](std::span<const float> b) {
      audio.insert(audio.end(), b.begin(), b.end());
      ++blocks;
      return true;
    };
  }
};

TEST_F(ExportedDriver, SpeaksTheSameChunkTheSameWayEveryTimeAndSurvivesACodecFailure) {
  auto m = Velmur::load(folder(), config(), alice());
  ASSERT_TRUE(m) << m.error();
  // Loading primes the ring with the voice, so its position starts at the voice's row count.
  EXPECT_EQ(m->primed()->pos, alice().positions);
  const std::uint32_t chunk[] = {12, 40, 7, 301, 5}, other[] = {99, 3};
  Collect first, between, second;
  // With eos_threshold at 1000 no frame ends the chunk early, so the 4 passed here comes back as
  // the frame count, one block per frame.
  auto a = m->generate(chunk, 0, 4, first.sink());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(m->generate(other, 0, 4, between.sink()));
  ASSERT_TRUE(m->generate(chunk, 0, 4, second.sink()));
  EXPECT_EQ(a->frames, 4u);
  EXPECT_EQ(first.blocks, 4u);
  // Four frames of 1920 samples each make 7680 samples.
  ASSERT_EQ(first.audio.size(), 4u * 1920u);
  // The two runs of the same chunk must match even with another chunk spoken between them, so
  // nothing carries from one call into the next.
  EXPECT_EQ(first.audio, second.audio);
  EXPECT_NE(first.audio, between.audio);
  // Sums squares in double: every sample must be finite and the total above zero, so the audio is
  // not silence.
  double energy = 0;
  for (float x : first.audio) {
    ASSERT_TRUE(std::isfinite(x));
    energy += double(x) * x;
  }
  EXPECT_GT(energy, 0.0);

  // A codec failure mid-chunk keeps what was delivered; the driver goes on.
  Collect cut;
  // Fault injected while decoding frame 2 of a 6-frame chunk: frames 0 and 1 are already
  // delivered, hence two blocks. The error may come from the fault itself or from the worker
  // dying, so either text passes.
  auto r = m->generate(chunk, 0, 6, cut.sink(), {.decode_frame = 2});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == "predict: injected fault at frame 2" || r.error() == "mimi worker died") << r.error();
  EXPECT_EQ(cut.blocks, 2u);
  Collect again;
  // Rerunning the first chunk after the failure must reproduce its audio exactly.
  ASSERT_TRUE(m->generate(chunk, 0, 4, again.sink()));
  EXPECT_EQ(again.audio, first.audio);
}

TEST_F(ExportedDriver, PrefillRowsMatchTheSameRowsStepByStep) {
  const DriverConfig c = config();
  auto step_model = load(folder(), flow_lm::package_name(c.ctx, 1), false);
  auto prefill_model = load(folder(), flow_lm::package_name(c.ctx, c.prefill_len), false);
  ASSERT_TRUE(step_model && prefill_model);
  // step_a and the prefill flow share by_prefill, while step_b writes only by_steps, so the two
  // rings can be compared at the end.
  auto by_prefill = Ring::create(c, c.ctx), by_steps = Ring::create(c, c.ctx);
  ASSERT_TRUE(by_prefill && by_steps);
  auto prefill = Flow::create(std::move(*prefill_model), c, c.prefill_len, c.ctx, *by_prefill);
  auto step_a = Flow::create(*step_model, c, 1, c.ctx, *by_prefill);
  auto step_b = Flow::create(*step_model, c, 1, c.ctx, *by_steps);
  ASSERT_TRUE(prefill && step_a && step_b);
  const Voice v = alice();
  std::vector<float> rows(c.prefill_len * c.d);
  // Fixed rows of 0.3·sin(0.7·i), e.g. 0 at i = 0, all within ±0.3; zero noise below keeps the
  // outputs a function of the rows alone.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = 0.3f * std::sin(0.7f * static_cast<float>(i));
  const std::vector<float> noise(c.ldim, 0.0f);
  // Both rings are primed the same way, one voice row per step at positions 0 to positions − 1.
  for (std::size_t r = 0; r < v.positions; ++r)
    for (auto [flow, ring] : {std::pair{&*step_a, &*by_prefill}, std::pair{&*step_b, &*by_steps}})
      ASSERT_TRUE(flow->step(*ring, r, std::span(v.emb).subspan(r * c.d, c.d), noise, {true}));
  // The same 8 text rows go into by_prefill as one block at v.positions, and into by_steps one at
  // a time at v.positions + i.
  ASSERT_TRUE(prefill->step(*by_prefill, v.positions, rows, noise, std::vector<bool>(c.prefill_len, true)));
  for (std::size_t i = 0; i < c.prefill_len; ++i)
    ASSERT_TRUE(step_b->step(*by_steps, v.positions + i, std::span(rows).subspan(i * c.d, c.d), noise, {true}));

  EXPECT_EQ(by_prefill->pos, by_steps->pos);
  EXPECT_EQ(by_prefill->valid, by_steps->valid);
  // Half-precision rows computed in a block or one at a time round alike
  // only up to a few units in the last place.
  const auto near = [](const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    // Relative tolerance: b = 1.0 allows a difference of up to 0.04.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 2e-2 * (1 + std::fabs(b[i]))) << i;
  };
  near(run::read_f32(by_prefill->k.array()), run::read_f32(by_steps->k.array()));
  near(run::read_f32(by_prefill->v.array()), run::read_f32(by_steps->v.array()));
  // One further identical step on each ring checks that the prefilled cache reads back like the
  // stepped one.
  const std::span<const float> next = std::span(rows).subspan(0, c.d);
  auto a = step_a->step(*by_prefill, v.positions + c.prefill_len, next, noise, {true});
  auto b = step_b->step(*by_steps, v.positions + c.prefill_len, next, noise, {true});
  ASSERT_TRUE(a && b);
  near(a->latent, b->latent);
  EXPECT_NEAR(a->eos, b->eos, 2e-2 * (1 + std::fabs(b->eos)));
}

}  // namespace
}  // namespace vtts_coreml::velmur::driver
