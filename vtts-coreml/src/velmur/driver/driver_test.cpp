// The speech driver on tiny hand-built graphs whose outputs are easy to
// predict: keys are the input rows plus the rotary cosine, values are the
// rows, the end-of-speech value counts the masked ring slots and the codec
// counts its frames in one of its states.
#include "velmur/driver/driver.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <numeric>

#include <fmt/format.h>

#include "mil/builder.hpp"
#include "package/package.hpp"
#include "tensor/weight_writer.hpp"
#include "velmur/flow_lm/flow_lm.hpp"
#include "velmur/mimi/mimi.hpp"
#include "velmur_testing/scoped_env.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace vtts_coreml::velmur::driver {
namespace {

namespace fs = std::filesystem;
using mil::DType;
using mil::Var;

// Rows of the embedding table write_host stores; tokens from 10 up are refused.
constexpr std::size_t kVocab = 10;

// ---- pure pieces ---------------------------------------------------------

TEST(Room, IsWhatPrefillAndFramesLeaveOfTheRing) {
  // The third case fills ctx exactly and so leaves 0. The last has neither prefill nor frames and
  // leaves the whole ring.
  struct {
    std::size_t ctx, prefill, frames, want;
  } cases[] = {{40, 16, 20, 4}, {40, 16, 30, 0}, {40, 16, 24, 0}, {10, 0, 0, 10}};
  for (const auto& c : cases) {
    DriverConfig config;
    config.ctx = c.ctx;
    config.prefill_len = c.prefill;
    config.max_frames = c.frames;
    EXPECT_EQ(room(config), c.want) << c.ctx << " " << c.prefill << " " << c.frames;
  }
}

TEST(FlowMask, ValidSlotsAndEarlierNewRowsAreOpen) {
  constexpr float M = -10000.0f;
  const std::vector<float> want = {0, M, 0, M, 0, M, M,  //
                                   0, M, 0, M, 0, 0, M,  //
                                   0, M, 0, M, 0, 0, 0};
  // Four ring slots, two of them valid, then three new rows: each row opens slots 0 and 2 and the
  // new rows up to itself.
  EXPECT_EQ(flow_mask({true, false, true, false}, 3), want);
}

TEST(FlowRotary, AnglesFollowPositionAndPair) {
  // With half 4 the divisors are 1, 10, 100 and 1000. Exact equality holds because the test
  // repeats the same float arithmetic.
  const Rotary r = flow_rotary(5, 2, 4);
  ASSERT_EQ(r.cos.size(), 8u);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 4; ++j) {
      const float angle = static_cast<float>(5 + i) / std::pow(10000.0f, static_cast<float>(j) / 4.0f);
      EXPECT_EQ(r.cos[i * 4 + j], std::cos(angle));
      EXPECT_EQ(r.sin[i * 4 + j], std::sin(angle));
    }
}

TEST(MimiTables, PairsRepeatAndTheMaskHidesPositionsBeforeTheStream) {
  // Frame 2, row 3 is position 16·2 + 3 = 35, hence the 35 below.
  const Rotary r = mimi_rotary(2);
  for (std::size_t k = 0; k < 32; ++k) {
    EXPECT_EQ(r.cos[3 * 64 + 2 * k], r.cos[3 * 64 + 2 * k + 1]);
    EXPECT_EQ(r.sin[3 * 64 + 2 * k], std::sin(35.0f / std::pow(10000.0f, static_cast<float>(k) / 32.0f)));
  }
  // Window 8: 24 columns. Frame 0 row 0 sees only column 8 (c >= window);
  // frame 1 row 0 sees columns 0 ..= 8.
  const auto open = [](const std::vector<float>& m, std::size_t row) {
    std::vector<std::size_t> cols;
    for (std::size_t c = 0; c < 24; ++c)
      if (m[row * 24 + c] == 0.0f) cols.push_back(c);
    return cols;
  };
  EXPECT_EQ(open(mimi_mask(0, 8), 0), (std::vector<std::size_t>{8}));
  EXPECT_EQ(open(mimi_mask(0, 8), 15), (std::vector<std::size_t>{15, 16, 17, 18, 19, 20, 21, 22, 23}));
  EXPECT_EQ(open(mimi_mask(1, 8), 0), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// The value is NaN up to frame 9, which never crosses, then 1.0 at frame 10 and -5 afterwards.
// Threshold 1.0 is not strictly crossed by 1.0, so all 100 frames run.
TEST(EndOfSpeech, ExactlyExtraFramesFollowTheCrossing) {
  struct {
    std::size_t extra;
    float threshold;
    std::size_t want_frames;  // frames run when the value crosses at frame 10
  } cases[] = {{1, 0.5f, 12}, {0, 0.5f, 11}, {3, 0.5f, 14}, {0, 1.0f, 100}};
  for (const auto& c : cases) {
    EndOfSpeech eos(c.extra, c.threshold);
    std::size_t frames = 0;
    for (std::size_t f = 0; f < 100; ++f) {
      ++frames;
      // crosses at 10, then falls back: the countdown no longer looks
      if (eos.stop_after(f == 10 ? 1.0f : (f > 10 ? -5.0f : NAN))) break;
    }
    EXPECT_EQ(frames, c.want_frames) << "extra " << c.extra << " threshold " << c.threshold;
  }
}

// ---- tiny graphs ------------------------------------------------------------

struct Tiny {
  // Switches for the hand-built graphs and host file, each off by default.
  DriverConfig config;
  bool flow_has_eos = true;
  bool flow_short_k = false;          // k_new one row short
  std::string codec_drops;            // a state whose "_out" the codec lacks
  bool host_num_speakers = false;     // conditions stored under the old name
  bool host_without_conditions = false;
  std::size_t input_linear_rows = 0;  // 0: d
};

// d 4 over 2 heads gives head width 2 and one rotary column; room is 40 - (4 + 20) = 16.
DriverConfig tiny_config() {
  DriverConfig c;
  c.d = 4;
  c.heads = 2;
  c.layers = 1;
  c.ldim = 2;
  c.ctx = 40;
  c.prefill_len = 4;
  c.mimi_window = 8;
  c.max_frames = 20;
  c.eos_threshold = 1000.0f;  // never
  c.temperature = 0.5f;
  return c;
}

// Step or prefill graph for t rows (layers 1, head width 2, one rotary pair):
//   k_new = rows per head + cos, v_new = rows per head,
//   eos = -(masked columns of the last row),
//   next_latent = noise + first ldim values of the last row + 0.01 Σ ring values.
mil::Finished flow_graph(const Tiny& tiny, std::size_t t) {
  const DriverConfig& c = tiny.config;
  // With layers 1 the graph's key/value inputs drop the layer axis: [1, heads, ctx, hd].
  const std::size_t hd = c.d / c.heads, half = hd / 2, ctx = c.ctx;
  mil::Builder b;
  b.weight_dtype = DType::F16;
  const Var emb = b.input("emb", DType::F16, {1, t, c.d});
  const Var cos = b.input("cos", DType::F16, {1, 1, t, half});
  b.input("sin", DType::F16, {1, 1, t, half});
  const Var mask = b.input("mask", DType::F16, {1, 1, t, ctx + t});
  const Var noise = b.input("noise", DType::F16, {1, c.ldim});
  b.input("k_all_in", DType::F16, {1, c.heads, ctx, hd});
  const Var v_all = b.input("v_all_in", DType::F16, {1, c.heads, ctx, hd});

  // Splits emb into [1, heads, t, hd], the layout Flow::step expects back from k_new and v_new.
  const Var heads = b.transpose(b.reshape(emb, {1, t, c.heads, hd}), {0, 2, 1, 3}, {1, c.heads, t, hd});
  Var k_new = b.add(heads, cos, {1, c.heads, t, hd});
  // For t > 1 one row is cut off. For t 1 one head is cut off, leaving 2 values where 4 are
  // wanted.
  if (tiny.flow_short_k && t > 1)
    k_new = b.slice(k_new, {0, 0, 0, 0}, {1, static_cast<int>(c.heads), static_cast<int>(t - 1), static_cast<int>(hd)},
                    {1, c.heads, t - 1, hd});
  else if (tiny.flow_short_k)
    k_new = b.slice(k_new, {0, 0, 0, 0}, {1, 1, 1, static_cast<int>(hd)}, {1, 1, 1, hd});

  const std::vector<float> ones(ctx + t, 1.0f);
  // Each closed cell becomes -10000 · 1e-4 = -1 and each open cell 0, so summing the last row
  // gives minus its closed columns.
  const Var scaled = b.mul(mask, b.scalar_f32(1e-4f), {1, 1, t, ctx + t});
  const Var sums = b.matmul(scaled, b.const_f32(ones, {ctx + t, 1}), false, {1, 1, t, 1});
  const Var last_sum = b.slice(sums, {0, 0, static_cast<int>(t - 1), 0}, {1, 1, static_cast<int>(t), 1}, {1, 1, 1, 1});
  const Var eos = b.reshape(last_sum, {1, 1});

  const Var last_row = b.slice(emb, {0, static_cast<int>(t - 1), 0}, {1, static_cast<int>(t), static_cast<int>(c.ldim)},
                               {1, 1, c.ldim});
  // Every latent component gets 0.01 times the sum of all ring values, so anything left in the
  // ring shows up in the latent.
  const std::size_t ring_values = c.heads * ctx * hd;
  const std::vector<float> w(c.ldim * ring_values, 0.01f);
  const Var ring_term = b.linear(b.reshape(v_all, {1, ring_values}), b.weight(w, {c.ldim, ring_values}), std::nullopt,
                                 {1, c.ldim});
  const Var latent = b.add(b.add(b.reshape(last_row, {1, c.ldim}), noise, {1, c.ldim}), ring_term, {1, c.ldim});

  std::vector<Var> outputs = {b.alias(latent, "next_latent")};
  if (tiny.flow_has_eos) outputs.push_back(b.alias(eos, "eos"));
  outputs.push_back(b.alias(k_new, "k_new"));
  outputs.push_back(b.alias(heads, "v_new"));
  auto done = std::move(b).finish_with_weights(outputs);
  EXPECT_TRUE(done) << (done ? "" : done.error());
  return std::move(*done);
}

// pcm[s] = Σ_k (s + 1)/1000 · (k + 1) · latent[k] + frames decoded before this one.
float tiny_pcm(std::size_t s, std::span<const float> latent, std::size_t frame) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < latent.size(); ++k) sum += static_cast<float>(s + 1) / 1000.0f * static_cast<float>(k + 1) * latent[k];
  return sum + static_cast<float>(frame);
}

mil::Finished codec_graph(const Tiny& tiny) {
  // n = window + 16 = 24 mask columns, the width mimi_mask produces.
  const std::size_t n = tiny.config.mimi_window + 16, ldim = tiny.config.ldim;
  mil::Builder b;
  const Var latent = b.input("latent", DType::F32, {1, 1, ldim});
  b.input("cos", DType::F32, {1, 1, 16, 64});
  b.input("sin", DType::F32, {1, 1, 16, 64});
  b.input("mask", DType::F32, {1, 1, 16, n});
  std::vector<Var> states;
  for (const auto& st : mimi::state_spec(n)) states.push_back(b.input(st.name, DType::F32, st.shape));
  std::vector<float> w(1920 * ldim);
  for (std::size_t s = 0; s < 1920; ++s)
    for (std::size_t k = 0; k < ldim; ++k) w[s * ldim + k] = static_cast<float>(s + 1) / 1000.0f * static_cast<float>(k + 1);
  const Var& counter = states[8];  // c11_prev [1, 64, 2]
  // Its first element is added to every sample. Incremented on the way out and fed back as the
  // next frame's input, it counts the frames decoded.
  const Var count = b.slice(counter, {0, 0, 0}, {1, 1, 1}, {1, 1, 1});
  const Var pcm = b.add(b.linear(latent, b.weight(w, {1920, ldim}), std::nullopt, {1, 1, 1920}), count, {1, 1, 1920});
  std::vector<Var> outputs = {b.alias(pcm, "pcm")};
  for (const Var& st : states) {
    const std::string name = st.name + "_out";
    // The dropped state gets no output, which loading reports as `mimi lost <name>`.
    if (st.name == tiny.codec_drops) continue;
    outputs.push_back(&st == &counter ? b.alias(b.add(st, b.scalar_f32(1.0f), st.shape), name) : b.alias(st, name));
  }
  auto done = std::move(b).finish_with_weights(outputs);
  EXPECT_TRUE(done) << (done ? "" : done.error());
  return std::move(*done);
}

// An ASSERT here ends only this helper, not the test.
void write_graph(const fs::path& folder, const std::string& name, mil::Finished graph) {
  auto w = package::write_mlpackage_with_weights(folder / (name + ".mlpackage"), *graph.model, std::move(graph.weights));
  ASSERT_TRUE(w) << w.error();
}

// Conditions 0.1 j, input projection 0.1 on row j == column, bos (1, -1),
// embedding row τ all τ / 10.
void write_host(const fs::path& folder, const Tiny& tiny) {
  const DriverConfig& c = tiny.config;
  tensor::SafetensorsWriter w;
  const auto add = [&](const std::string& name, std::vector<float> values, tensor::Shape shape) {
    auto t = tensor::Tensor::from_vec(std::move(values), shape);
    ASSERT_TRUE(t);
    ASSERT_TRUE(w.add(name, *t));
  };
  std::vector<float> cond(c.d);
  for (std::size_t j = 0; j < c.d; ++j) cond[j] = 0.1f * static_cast<float>(j);
  if (!tiny.host_without_conditions)
    add(tiny.host_num_speakers ? "flow_lm.num_speakers" : "flow_lm.conditions", cond, {c.d});
  // 0 means d rows. The projection is rows × ldim with 0.1 on the diagonal, so fewer rows make a
  // table too short for the driver.
  const std::size_t rows = tiny.input_linear_rows ? tiny.input_linear_rows : c.d;
  std::vector<float> proj(rows * c.ldim, 0.0f);
  for (std::size_t j = 0; j < std::min(rows, c.ldim); ++j) proj[j * c.ldim + j] = 0.1f;
  add("flow_lm.input_linear.weight", proj, {rows, c.ldim});
  add("flow_lm.bos_emb", {1.0f, -1.0f}, {2});
  std::vector<float> embed(kVocab * c.d);
  for (std::size_t i = 0; i < embed.size(); ++i) embed[i] = static_cast<float>(i / c.d) / 10.0f;
  add("flow_lm.conditioner.embed.weight", embed, {kVocab, c.d});
  ASSERT_TRUE(w.write(folder / "host.safetensors"));
}

// Values cycle through scale·(0 .. 6) - 1; with scale 0.5 they run from -1 to 2.
Voice voice_of(std::size_t positions, std::size_t d, float scale = 0.5f) {
  Voice v;
  v.positions = positions;
  for (std::size_t i = 0; i < positions * d; ++i) v.emb.push_back(scale * static_cast<float>(i % 7) - 1.0f);
  return v;
}

class Driver : public ::testing::Test {
 protected:
  // Writes both flow graphs, the codec and the host file into a folder of its own under root_, so
  // cases with different switches never share packages.
  fs::path folder(const Tiny& tiny, const std::string& name = "model") {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    const DriverConfig& c = tiny.config;
    write_graph(dir, flow_lm::package_name(c.ctx, 1), flow_graph(tiny, 1));
    write_graph(dir, flow_lm::package_name(c.ctx, c.prefill_len), flow_graph(tiny, c.prefill_len));
    write_graph(dir, mimi::package_name(c.mimi_window), codec_graph(tiny));
    write_host(dir, tiny);
    return dir;
  }

  Velmur loaded(const Tiny& tiny, Voice voice) {
    auto m = Velmur::load(folder(tiny), tiny.config, std::move(voice));
    EXPECT_TRUE(m) << (m ? "" : m.error());
    // A failed load is recorded and a default driver returned, so the test still reaches its
    // checks.
    return m ? std::move(*m) : Velmur{};
  }

  ::velmur::testing::TempDir root_{"vtts-driver-test"};
  // The compiler's scratch folders go under the test's own folder.
  ::velmur::testing::ScopedEnv tmpdir_{"TMPDIR", root_.make_dir("tmp")};
};

std::vector<float> values(const run::Buf& b) { return run::read_f32(b.array()); }

// Every block handed to the sink, and the answers it gives.
struct Collect {
  std::vector<std::vector<float>> blocks;
  std::size_t stop_at = SIZE_MAX;  // answer false on this block (0-based)
  Sink sink() {
    return [this](std::span<const float> b) {
      blocks.emplace_back(b.begin(), b.end());
      // False exactly on block stop_at; SIZE_MAX is never reached.
      return blocks.size() - 1 != stop_at;
    };
  }
};

TEST_F(Driver, LoadConditionsTheVoiceIntoThePrimedRing) {
  Tiny tiny{tiny_config()};
  Velmur m = loaded(tiny, voice_of(3, 4));
  ASSERT_TRUE(m.primed());
  const Ring& primed = *m.primed();
  // Three voice rows leave pos 3; the warm-up moved only the live ring.
  EXPECT_EQ(primed.pos, 3u);
  std::vector<bool> want_valid(40, false);
  want_valid[0] = want_valid[1] = want_valid[2] = true;
  EXPECT_EQ(primed.valid, want_valid);
  // Slot r of head h holds voice row r's values of that head; keys add cos(r).
  const auto k = values(primed.k), v = values(primed.v);
  const Voice voice = voice_of(3, 4);
  for (std::size_t h = 0; h < 2; ++h)
    for (std::size_t r = 0; r < 40; ++r)
      for (std::size_t x = 0; x < 2; ++x) {
        // Index into [heads, ctx, hd], the single layer dropped.
        const std::size_t at = (h * 40 + r) * 2 + x;
        const float row = r < 3 ? voice.emb[r * 4 + h * 2 + x] : 0.0f;
        // Half is 1, so slot r's only rotary angle is r itself. The tolerances allow for float16
        // storage.
        const float rot = r < 3 ? std::cos(static_cast<float>(r)) : 0.0f;
        EXPECT_NEAR(v[at], row, 1e-3) << h << " " << r << " " << x;
        EXPECT_NEAR(k[at], row + rot, 2e-3) << h << " " << r << " " << x;
      }
}

TEST_F(Driver, PrefillThenStepsEqualsARingFilledByStepsAlone) {
  Tiny tiny{tiny_config()};
  const DriverConfig& c = tiny.config;
  const fs::path dir = folder(tiny);
  auto step_model = load(dir, flow_lm::package_name(c.ctx, 1), false);
  auto prefill_model = load(dir, flow_lm::package_name(c.ctx, c.prefill_len), false);
  ASSERT_TRUE(step_model && prefill_model);
  auto by_prefill = Ring::create(c, c.ctx), by_steps = Ring::create(c, c.ctx);
  ASSERT_TRUE(by_prefill && by_steps);
  auto prefill = Flow::create(std::move(*prefill_model), c, c.prefill_len, c.ctx, *by_prefill);
  // Two step flows over one model, each bound to its own ring.
  auto step_a = Flow::create(*step_model, c, 1, c.ctx, *by_prefill);
  auto step_b = Flow::create(*step_model, c, 1, c.ctx, *by_steps);
  ASSERT_TRUE(prefill && step_a && step_b);

  std::vector<float> rows(c.prefill_len * c.d);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = 0.25f * static_cast<float>(i % 5) - 0.5f;
  const std::vector<float> noise(c.ldim, 0.0f);
  // Start both at position 2 of a ring that already holds two rows.
  for (Ring* r : {&*by_prefill, &*by_steps})
    for (std::size_t p = 0; p < 2; ++p) {
      auto s = (r == &*by_prefill ? *step_a : *step_b).step(*r, p, std::span(rows).subspan(0, c.d), noise, {true});
      ASSERT_TRUE(s) << s.error();
    }
  // Four prefill rows at position 2 on one ring, four single steps at 2 .. 5 on the other; one
  // more step on each then compares their outputs.
  ASSERT_TRUE(prefill->step(*by_prefill, 2, rows, noise, std::vector<bool>(c.prefill_len, true)));
  for (std::size_t i = 0; i < c.prefill_len; ++i)
    ASSERT_TRUE(step_b->step(*by_steps, 2 + i, std::span(rows).subspan(i * c.d, c.d), noise, {true}));

  EXPECT_EQ(by_prefill->pos, by_steps->pos);
  EXPECT_EQ(by_prefill->valid, by_steps->valid);
  EXPECT_EQ(values(by_prefill->k), values(by_steps->k));
  EXPECT_EQ(values(by_prefill->v), values(by_steps->v));
  auto next_a = step_a->step(*by_prefill, 6, std::span(rows).subspan(0, c.d), noise, {true});
  auto next_b = step_b->step(*by_steps, 6, std::span(rows).subspan(0, c.d), noise, {true});
  ASSERT_TRUE(next_a && next_b);
  EXPECT_EQ(next_a->latent, next_b->latent);
  EXPECT_EQ(next_a->eos, next_b->eos);
}

TEST_F(Driver, StepRefusesToRunPastTheRingAndChangesNothing) {
  Tiny tiny{tiny_config()};
  const DriverConfig& c = tiny.config;
  auto model = load(folder(tiny), flow_lm::package_name(c.ctx, c.prefill_len), false);
  auto ring = Ring::create(c, c.ctx);
  ASSERT_TRUE(model && ring);
  auto flow = Flow::create(std::move(*model), c, c.prefill_len, c.ctx, *ring);
  ASSERT_TRUE(flow);
  // Four rows from 37 would need slot 40 of 40.
  ring->pos = 37;
  const std::vector<float> rows(c.prefill_len * c.d, 1.0f), noise(c.ldim, 0.0f);
  auto out = flow->step(*ring, 0, rows, noise, std::vector<bool>(c.prefill_len, true));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "sequence of 41 does not fit ctx 40");
  EXPECT_EQ(ring->pos, 37u);
  EXPECT_EQ(ring->valid, std::vector<bool>(40, false));
}

TEST_F(Driver, EndOfSpeechCountsDownTheExtraFrames) {
  Tiny tiny{tiny_config()};
  // eos at frame f = -(masked slots) = positions + tokens + f - ctx: with 2
  // voice rows and 3 tokens it first exceeds -25.5 at frame 10.
  tiny.config.eos_threshold = -25.5f;
  Velmur m = loaded(tiny, voice_of(2, 4));
  const std::uint32_t tokens[] = {1, 2, 3};
  // A crossing at frame 10 gives 12 and 11 frames. Extra 30 stops at 20, which equals max_frames,
  // though the budget is 100.
  for (const auto& [extra, want] : {std::pair<std::size_t, std::uint64_t>{1, 12}, {0, 11}, {30, 20}}) {
    Collect got;
    auto stats = m.generate(tokens, extra, 100, got.sink());
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->frames, want) << "extra " << extra;
    EXPECT_EQ(got.blocks.size(), want);
    EXPECT_EQ(stats->samples, want * 1920);
    EXPECT_FALSE(stats->stopped);
    EXPECT_GT(stats->time_to_first_audio.count(), 0);
    EXPECT_GE(stats->elapsed, stats->time_to_first_audio);
    // The codec's state runs through the stream from zero at every chunk.
    for (std::size_t f = 0; f < got.blocks.size(); ++f) ASSERT_EQ(got.blocks[f].size(), 1920u);
  }
}

TEST_F(Driver, BudgetZeroRunsThePrefillOnlyAndDeliversNothing) {
  Tiny tiny{tiny_config()};
  Velmur m = loaded(tiny, voice_of(2, 4));
  Collect got;
  const std::uint32_t tokens[] = {1, 2, 3};
  // Budget 0 runs no frame. The ring shows the prefill graph took all prefill_len rows for three
  // tokens.
  auto stats = m.generate(tokens, 1, 0, got.sink());
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->frames, 0u);
  EXPECT_EQ(stats->samples, 0u);
  EXPECT_EQ(stats->time_to_first_audio.count(), 0);
  EXPECT_FALSE(stats->stopped);
  EXPECT_TRUE(got.blocks.empty());
  EXPECT_EQ(m.ring().pos, 2u + 4u);  // voice, then the prefill's rows
}

TEST_F(Driver, ASinkThatStopsOnTheFirstBlockEndsAfterOneFrame) {
  Tiny tiny{tiny_config()};
  Velmur m = loaded(tiny, voice_of(2, 4));
  Collect got;
  got.stop_at = 0;
  const std::uint32_t tokens[] = {4};
  auto stats = m.generate(tokens, 0, 20, got.sink());
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->frames, 1u);
  EXPECT_TRUE(stats->stopped);
  EXPECT_EQ(stats->samples, 1920u);
  EXPECT_EQ(got.blocks.size(), 1u);  // frame 1's block is decoded and dropped
}

TEST_F(Driver, TheSameChunkTwiceGivesTheSameAudio) {
  Tiny tiny{tiny_config()};
  Velmur m = loaded(tiny, voice_of(3, 4));
  // The `other` chunk in between must leave no trace on the repeat, since each chunk starts from
  // the primed ring.
  const std::uint32_t chunk[] = {5, 1, 7}, other[] = {2, 9};
  Collect first, between, second;
  ASSERT_TRUE(m.generate(chunk, 0, 6, first.sink()));
  ASSERT_TRUE(m.generate(other, 0, 9, between.sink()));
  ASSERT_TRUE(m.generate(chunk, 0, 6, second.sink()));
  ASSERT_EQ(first.blocks.size(), 6u);
  EXPECT_EQ(first.blocks, second.blocks);
  EXPECT_NE(first.blocks, between.blocks);
  // pcm[s] = (s + 1)·A + f with f the codec's frame counter: 2·pcm[0] - pcm[1]
  // recovers it, so each chunk's stream restarts at frame 0.
  for (std::size_t f = 0; f < 6; ++f)
    EXPECT_NEAR(2 * first.blocks[f][0] - first.blocks[f][1], static_cast<float>(f), 1e-3) << f;
}

TEST_F(Driver, NoiseFollowsTheTemperature) {
  Tiny tiny{tiny_config()};
  // With no noise the tiny graph's latent is exact arithmetic on the inputs,
  // so frame 0's block is predictable from bos, the projection and the ring.
  tiny.config.temperature = -1.0f;
  Velmur quiet = loaded(tiny, voice_of(0, 4));
  Collect got;
  const std::uint32_t tokens[] = {0};
  ASSERT_TRUE(quiet.generate(tokens, 0, 2, got.sink()));
  // Row = 0.1·bos on the diagonal + conditions: (0.1, -0.1 + 0.1) = (0.1, 0);
  // the ring holds only zeros (token 0 and padding), so the latent is (0.1, 0).
  const float want[] = {0.1f, 0.0f};
  ASSERT_EQ(got.blocks.size(), 2u);
  for (std::size_t s : {0u, 1u, 1919u}) EXPECT_NEAR(got.blocks[0][s], tiny_pcm(s, want, 0), 2e-3) << s;

  // Loading accepts an infinite temperature; generate fails with the noise draw's message.
  tiny.config.temperature = INFINITY;
  auto loud = Velmur::load(folder(tiny, "loud"), tiny.config, voice_of(0, 4));
  ASSERT_TRUE(loud) << loud.error();
  auto failed = loud->generate(tokens, 0, 2, got.sink());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "noise distribution: variation parameter is non-finite in (log)normal distribution");
}

TEST_F(Driver, ChunksAreRefusedBeforeAnyAudio) {
  Tiny tiny{tiny_config()};
  Velmur m = loaded(tiny, voice_of(1, 4));
  Collect got;
  // full is exactly prefill_len tokens and over one more. kVocab is the first token outside the
  // table, and 0xFFFFFFFF is the largest token.
  const std::uint32_t full[] = {1, 2, 3, 4}, over[] = {1, 2, 3, 4, 5}, outside[] = {1, kVocab},
                      huge[] = {0xFFFFFFFFu};
  EXPECT_TRUE(m.generate(full, 0, 1, got.sink()));
  struct {
    std::span<const std::uint32_t> tokens;
    std::string want;
  } cases[] = {{over, "5 tokens exceed the prefill graph's 4 rows"},
               {outside, "token outside the vocabulary"},
               {huge, "token outside the vocabulary"}};
  for (const auto& c : cases) {
    got.blocks.clear();
    auto r = m.generate(c.tokens, 0, 5, got.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    // Each refusal comes before any block reaches the sink.
    EXPECT_TRUE(got.blocks.empty());
  }
}

TEST_F(Driver, RefusedVoicesLeaveThePreviousOneSpeaking) {
  Tiny tiny{tiny_config()};  // room = 40 - (4 + 20) = 16
  Velmur m = loaded(tiny, voice_of(3, 4));
  // wide has conditions of width 5 for d 4; short_rows has 7 values for 2 positions × 4.
  Voice wide = voice_of(2, 4);
  wide.conditions = std::vector<float>(5, 0.0f);
  Voice short_rows = voice_of(2, 4);
  short_rows.emb.pop_back();
  struct {
    Voice voice;
    std::string want;
  } cases[] = {{voice_of(17, 4), "a 17-position voice does not fit: room for 16"},
               {short_rows, "the voice has 7 values, not 2 positions of 4"},
               {wide, "the voice's conditions are 5 wide, the model is 4"}};
  for (auto& c : cases) {
    auto r = m.set_voice(std::move(c.voice));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(m.voice().positions, 3u);
    ASSERT_TRUE(m.primed());
    EXPECT_EQ(m.primed()->pos, 3u);
  }
  // The largest voice that fits, and the empty one (no step runs).
  ASSERT_TRUE(m.set_voice(voice_of(16, 4)));
  EXPECT_EQ(m.primed()->pos, 16u);
  // An empty voice needs no step, so the primed ring is the reset one.
  ASSERT_TRUE(m.set_voice(Voice{}));
  EXPECT_EQ(m.primed()->pos, 0u);
  EXPECT_EQ(m.primed()->valid, std::vector<bool>(40, false));
  Collect got;
  const std::uint32_t tokens[] = {3};
  EXPECT_TRUE(m.generate(tokens, 0, 2, got.sink()));
}

TEST_F(Driver, AVoicesOwnConditionsReplaceTheBundles) {
  Tiny tiny{tiny_config()};
  tiny.config.temperature = 0.0f;
  Velmur m = loaded(tiny, voice_of(1, 4));
  const std::uint32_t tokens[] = {2};
  Collect plain, same, own;
  ASSERT_TRUE(m.generate(tokens, 0, 3, plain.sink()));
  Voice with_bundles = voice_of(1, 4);
  // The same values write_host stores as the bundle's conditions, so the output matches the plain
  // run.
  with_bundles.conditions = std::vector<float>{0.0f, 0.1f, 0.2f, 0.3f};
  ASSERT_TRUE(m.set_voice(std::move(with_bundles)));
  ASSERT_TRUE(m.generate(tokens, 0, 3, same.sink()));
  Voice with_own = voice_of(1, 4);
  with_own.conditions = std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f};
  ASSERT_TRUE(m.set_voice(std::move(with_own)));
  ASSERT_TRUE(m.generate(tokens, 0, 3, own.sink()));
  EXPECT_EQ(plain.blocks, same.blocks);
  EXPECT_NE(plain.blocks, own.blocks);
}

// Each case gets its own folder m0, m1, …, so one broken package never carries into the next.
TEST_F(Driver, LoadFailuresAreNamed) {
  struct {
    const char* what;
    std::function<void(Tiny&)> build;       // what the folder holds
    std::function<void(DriverConfig&)> load;  // what the driver is told
    std::string want;
  } cases[] = {
      {"no conditions", [](Tiny& t) { t.host_without_conditions = true; }, [](DriverConfig&) {},
       "host.safetensors has no `flow_lm.conditions`"},
      {"codec loses a state", [](Tiny& t) { t.codec_drops = "r6_prev"; }, [](DriverConfig&) {}, "mimi lost r6_prev"},
      {"no heads", [](Tiny&) {}, [](DriverConfig& c) { c.heads = 0; },
       "the model has 0 attention heads; the head width d / heads needs at least 1"},
      {"conditions of another width", [](Tiny&) {}, [](DriverConfig& c) { c.d = 6; },
       "the bundle's conditions are 4 wide, the model is 6"},
  };
  std::size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tiny tiny{tiny_config()};
    c.build(tiny);
    DriverConfig config = tiny.config;
    c.load(config);
    auto m = Velmur::load(folder(tiny, fmt::format("m{}", i++)), config, voice_of(1, config.d));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.want);
  }
  Tiny tiny{tiny_config()};
  const fs::path dir = folder(tiny, "no-host");
  fs::remove(dir / "host.safetensors");
  auto m = Velmur::load(dir, tiny.config, voice_of(1, 4));
  ASSERT_FALSE(m);
  // A missing host file's message starts with its path and a colon.
  EXPECT_TRUE(m.error().starts_with((dir / "host.safetensors").string() + ": ")) << m.error();
}

TEST_F(Driver, OldConditionsNameIsTakenWhenTheNewOneIsAbsent) {
  Tiny tiny{tiny_config()};
  // Conditions stored only under flow_lm.num_speakers.
  tiny.host_num_speakers = true;
  Velmur m = loaded(tiny, voice_of(1, 4));
  EXPECT_TRUE(m.primed());
}

TEST_F(Driver, ShortHostTablesAndGraphOutputsAreErrorsNotOverreads) {
  Tiny narrow{tiny_config()};
  narrow.input_linear_rows = 3;  // d = 4 rows needed
  Velmur m = loaded(narrow, voice_of(1, 4));
  Collect got;
  const std::uint32_t tokens[] = {1};
  auto r = m.generate(tokens, 0, 3, got.sink());
  ASSERT_FALSE(r);
  // 3 rows × ldim 2 = 6 values against 4 rows of 2. Load passes, and generate refuses before any
  // audio.
  EXPECT_EQ(r.error(), "flow_lm.input_linear.weight has 6 values, not 4 rows of 2");
  EXPECT_TRUE(got.blocks.empty());

  Tiny short_k{tiny_config()};
  short_k.flow_short_k = true;
  // With k_new short, the step graph fails while conditioning the one-row voice, so load itself
  // fails: 2 values against 1 · 2 · 1 · 2.
  auto failed = Velmur::load(folder(short_k, "short-k"), short_k.config, voice_of(1, 4));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "flow LM produced 2 k_new values, not 4 (1 layers, 2 heads, 1 rows of 2)");
}

TEST_F(Driver, WithoutAnEndOfSpeechOutputTheThresholdDecides) {
  Tiny tiny{tiny_config()};
  // Without an eos output each frame's value is 0. Threshold 0 is never strictly crossed, so the
  // budget of 7 ends the run. Threshold -0.5 crosses on the first frame, and extra 1 allows one
  // more.
  tiny.flow_has_eos = false;
  tiny.config.eos_threshold = 0.0f;
  Velmur never = loaded(tiny, voice_of(1, 4));
  const std::uint32_t tokens[] = {1};
  Collect got;
  auto all = never.generate(tokens, 0, 7, got.sink());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->frames, 7u);
  tiny.config.eos_threshold = -0.5f;
  auto early = Velmur::load(folder(tiny, "early"), tiny.config, voice_of(1, 4));
  ASSERT_TRUE(early) << early.error();
  auto two = early->generate(tokens, 1, 7, got.sink());
  ASSERT_TRUE(two);
  EXPECT_EQ(two->frames, 2u);
}

TEST_F(Driver, ADecoderFailureEndsGenerationWithItsMessage) {
  Tiny tiny{tiny_config()};
  Velmur m = loaded(tiny, voice_of(1, 4));
  const std::uint32_t tokens[] = {1, 2};
  // Faults at frames 0, 1 and 4; every frame before the fault reaches the sink.
  for (std::size_t at : {0u, 1u, 4u}) {
    Collect got;
    auto r = m.generate(tokens, 0, 10, got.sink(), {.decode_frame = at});
    ASSERT_FALSE(r);
    // Or the decoder ended before the next latent went out.
    EXPECT_TRUE(r.error() == fmt::format("predict: injected fault at frame {}", at) || r.error() == "mimi worker died")
        << r.error();
    EXPECT_EQ(got.blocks.size(), at);
  }
  // The driver stays usable.
  Collect got;
  // A chunk after the failure runs to its budget of 3.
  EXPECT_TRUE(m.generate(tokens, 0, 3, got.sink()));
  EXPECT_EQ(got.blocks.size(), 3u);
}

TEST_F(Driver, ASinkThatThrowsStillLeavesTheDecoderJoined) {
  Tiny tiny{tiny_config()};
  Velmur m = loaded(tiny, voice_of(1, 4));
  const std::uint32_t tokens[] = {1, 2};
  // Reaching the end of the test at all shows the join did not wait forever.
  EXPECT_THROW((void)m.generate(tokens, 0, 10, [](std::span<const float>) -> bool { throw std::runtime_error("sink"); }),
               std::runtime_error);
  Collect got;
  // The driver still generates after the throw.
  EXPECT_TRUE(m.generate(tokens, 0, 3, got.sink()));
}

TEST_F(Driver, AFlowFailureMidChunkEndsGenerationWithItsMessage) {
  Tiny tiny{tiny_config()};
  // No voice rows and a ring of prefill + 5 slots: frame 5 has no slot left.
  tiny.config.ctx = 9;
  tiny.config.max_frames = 5;
  Velmur m = loaded(tiny, Voice{});
  const std::uint32_t tokens[] = {1, 2};
  Collect got;
  // The prefill leaves pos 4 of 9, so five single-row steps fit into slots 4 .. 8.
  auto fits = m.generate(tokens, 0, 10, got.sink());
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->frames, 5u);
  // max_frames 6 makes room 0 at load as well, yet an empty voice still fits. The run fails only
  // when a step would need position 10 of 9.
  tiny.config.max_frames = 6;
  auto over = Velmur::load(folder(tiny, "over"), tiny.config, Voice{});
  ASSERT_TRUE(over) << over.error();
  got.blocks.clear();
  auto r = over->generate(tokens, 0, 10, got.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sequence of 10 does not fit ctx 9");
  EXPECT_EQ(got.blocks.size(), 4u);  // frames 0 .. 3; frame 4's audio was pending
}

}  // namespace
}  // namespace vtts_coreml::velmur::driver
