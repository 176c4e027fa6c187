// Generations on a session over the scripted model: the workers' frame rules,
// batching, latency compensation, and every way a generation can end.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "synth/scripted_model.hpp"
#include "synth/session_ops.hpp"

namespace {

using namespace vtts::synth;
using vtts::Error;
using vtts::comp::GainConfig;
using vtts::comp::LimiterConfig;
using vtts::comp::ModuleConfig;
using vtts::plan::Chunk;
using vtts::synth::testing::Script;
using vtts::synth::testing::ScriptedModel;
using vtts::synth::testing::ScriptedState;

constexpr std::string_view kPanicText = "a generation worker panicked; the audio is incomplete";

// Noise 1, 2, 3, ...: the noise value of a frame is its step number.
class CountingRng final : public vtts::flow_lm::Rng {
 public:
  float sample() override { return next_ += 1.0f; }

 private:
  float next_ = 0.0f;
};

std::unique_ptr<vtts::flow_lm::Rng> counting() { return std::make_unique<CountingRng>(); }

Chunk chunk(std::size_t tokens, std::size_t frame_budget, std::size_t extra_frames = 0) {
  Chunk c;
  c.tokens.assign(tokens, 7u);
  c.frame_budget = frame_budget;
  c.extra_frames = extra_frames;
  return c;
}

struct Harness {
  std::shared_ptr<ScriptedModel> model;
  std::unique_ptr<BasicSession<ScriptedModel>> session;

  explicit Harness(bool inline_decode, Script script = {}, std::vector<ModuleConfig> modules = {},
                   std::size_t seq_budget = 1000, std::size_t prefix_len = 10,
                   std::optional<float> cfg_coef = std::nullopt) {
    model = std::make_shared<ScriptedModel>(std::move(script));
    SessionParts<ScriptedModel> p{.model = model,
                                  .primed = ScriptedState{.positions = prefix_len, .capacity = seq_budget}};
    if (cfg_coef) p.null_branch = NullBranch<ScriptedState>{*cfg_coef, ScriptedState{.capacity = seq_budget}};
    p.modules = std::move(modules);
    p.frame_rate = 12.5;
    p.seed = 7;
    p.max_tokens = 50;
    p.seq_budget = seq_budget;
    p.prefix_len = prefix_len;
    p.temperature = 0.7f;
    p.inline_decode = inline_decode;
    session = std::make_unique<BasicSession<ScriptedModel>>(std::move(p));
  }

  SpeechStream start(std::vector<Chunk> chunks) {
    auto s = session->stream_chunks(std::move(chunks), counting());
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
  }
};

struct Collected {
  std::vector<Pcm> items;
  std::optional<Error> error;

  Pcm joined() const {
    Pcm all;
    for (const Pcm& p : items) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
};

Collected read_all(SpeechStream& stream) {
  Collected c;
  while (auto item = stream.next()) {
    if (!*item) {
      c.error = item->error();
      break;
    }
    c.items.push_back(std::move(**item));
  }
  EXPECT_FALSE(stream.next().has_value());
  return c;
}

// The scripted model's PCM for the given frames, chunk by chunk: frames[i] is
// the number of frames chunk i + 1 produced (4 samples a frame).
Pcm expected_pcm(const std::vector<std::size_t>& frames) {
  Pcm pcm;
  float step = 0.0f;
  for (std::size_t c = 0; c < frames.size(); ++c) {
    for (std::size_t f = 1; f <= frames[c]; ++f) {
      const float v[4] = {static_cast<float>((c + 1) * 1000 + f), step += 1.0f, static_cast<float>(f - 1), 0.0f};
      pcm.insert(pcm.end(), v, v + 4);
    }
  }
  return pcm;
}

class BothModes : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Generation, BothModes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OneThread" : "TwoThread"; });

TEST_P(BothModes, FrameRulesPerChunkAndCodecRestartAtEveryChunk) {
  // chunk 1: eos on frame 3, 2 extra -> 5 frames; chunk 2: budget 0; chunk 3:
  // never eos, budget 4; chunk 4: eos on frame 1, no extra -> 1; chunk 5: eos
  // on frame 9 of a budget of 10 with 3 extra -> 10.
  Script script;
  script.eos_from = {{1, 3}, {4, 1}, {5, 9}};
  Harness h(GetParam(), script);
  auto stream = h.start({chunk(5, 100, 2), chunk(3, 0, 1), chunk(2, 4, 1), chunk(1, 10, 0), chunk(4, 10, 3)});
  Collected got = read_all(stream);
  ASSERT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.joined(), expected_pcm({5, 0, 4, 1, 10}));
  if (GetParam()) {
    EXPECT_EQ(got.items.size(), 20u);  // one item per frame
  }
  EXPECT_EQ(h.model->steps(), 20u);
  EXPECT_FALSE(h.session->is_in_flight());
  // Each chunk prompts a fresh copy of the primed state (the model refuses a second prompt).
  std::size_t prompts = 0;
  for (const auto& call : h.model->calls()) prompts += call == "prompt_text";
  EXPECT_EQ(prompts, 5u);
}

TEST_P(BothModes, EmptyChunkListAndBudgetZeroChunksSendNothing) {
  for (auto chunks : {std::vector<Chunk>{}, std::vector<Chunk>{chunk(3, 0), chunk(2, 0)}}) {
    Harness h(GetParam(), {}, {LimiterConfig{3.0f, 0.0f, 50.0f}});
    auto stream = h.start(chunks);
    Collected got = read_all(stream);
    EXPECT_TRUE(got.items.empty());  // no flush item either: nothing was decoded
    EXPECT_FALSE(got.error);
    EXPECT_FALSE(h.session->is_in_flight());
    EXPECT_EQ(h.model->decodes(), 0u);
  }
}

TEST_P(BothModes, LatencyCompensationSpansTheWholeGeneration) {
  // 4 samples a frame against a 72-sample limiter that never reduces: a pure
  // delay, which the workers must remove exactly.
  struct Case {
    std::vector<std::size_t> frames;
  } cases[] = {{{0}}, {{1}}, {{17}}, {{18}}, {{19}}, {{5, 30}}, {{40, 0, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chunks " << c.frames.size() << ", first " << c.frames[0]);
    Script script;
    script.pcm_scale = 1.0f / 65536.0f;  // far under the limiter's ceiling, and exact
    Harness h(GetParam(), script, {GainConfig{0.0f}, LimiterConfig{3.0f, 0.0f, 50.0f}});
    std::vector<Chunk> chunks;
    for (std::size_t f : c.frames) chunks.push_back(chunk(2, f));
    auto stream = h.start(chunks);
    Collected got = read_all(stream);
    ASSERT_FALSE(got.error);
    Pcm want = expected_pcm(c.frames);
    for (float& v : want) v /= 65536.0f;
    EXPECT_EQ(got.joined(), want);
    const std::size_t total = want.size();
    if (total > 0 && total < 72) {
      // Every frame item is empty; the flush item holds all the audio.
      for (std::size_t i = 0; i + 1 < got.items.size(); ++i) EXPECT_TRUE(got.items[i].empty());
      EXPECT_EQ(got.items.back().size(), total);
    }
  }
}

TEST(Generation, OneThreadAndTwoThreadGiveTheSameAudio) {
  Script script;
  script.eos_from = {{1, 6}, {2, 2}};
  std::vector<Chunk> chunks{chunk(4, 40, 2), chunk(2, 40, 1), chunk(3, 25, 0)};
  std::vector<ModuleConfig> modules{GainConfig{-6.0f}, LimiterConfig{3.0f, 1.0f, 50.0f}};
  Harness one(true, script, modules), two(false, script, modules);
  auto a = one.start(chunks);
  auto b = two.start(chunks);
  Collected ga = read_all(a), gb = read_all(b);
  ASSERT_FALSE(ga.error);
  ASSERT_FALSE(gb.error);
  EXPECT_EQ(ga.joined(), gb.joined());
  EXPECT_EQ(ga.joined().size(), (8 + 3 + 25) * 4u);
}

TEST_P(BothModes, GuidanceUsesTheNullBranchForEveryChunkAndFrame) {
  Script script;
  script.eos_from = {{1, 2}, {2, 1}};
  Harness h(GetParam(), script, {}, 1000, 10, 1.5f);
  auto stream = h.start({chunk(3, 10, 0), chunk(2, 10, 0)});
  ASSERT_FALSE(read_all(stream).error);
  std::size_t null_prompts = 0, cfg_steps = 0, plain_steps = 0;
  for (const auto& call : h.model->calls()) {
    null_prompts += call == "prompt_text_null";
    cfg_steps += call == "step_cfg " + std::to_string(1.5f);
    plain_steps += call == "step";
  }
  EXPECT_EQ(null_prompts, 2u);
  EXPECT_EQ(cfg_steps, 3u);
  EXPECT_EQ(plain_steps, 0u);
}

// How a generation ends when the model fails or throws.
struct Failure {
  const char* name;
  Script script;
  std::size_t pcm_frames;  // frames whose audio precedes the error in the one-thread mode
  std::string_view message;
};

std::vector<Failure> failures() {
  std::vector<Failure> f;
  auto add = [&](const char* name, auto set, std::size_t frames, std::string_view message) {
    Script s;
    s.eos_from = {{1, 3}, {2, 3}};
    set(s);
    f.push_back({name, std::move(s), frames, message});
  };
  add("prompt error in the second chunk", [](Script& s) { s.fail_prompt = 2; }, 3, "scripted prompt failure");
  add("null prompt error", [](Script& s) { s.fail_null_prompt = 1; }, 0, "scripted null prompt failure");
  add("step error at frame 2", [](Script& s) { s.fail_step = 2; }, 1, "scripted step failure");
  add("decode error on the third decode", [](Script& s) { s.fail_decode = 3; }, 2, "scripted decode failure");
  add("decode error before any audio", [](Script& s) { s.fail_decode = 1; }, 0, "scripted decode failure");
  add("step panic at frame 4", [](Script& s) { s.panic_step = 4; }, 3, kPanicText);
  add("decode panic on the second decode", [](Script& s) { s.panic_decode = 2; }, 1, kPanicText);
  add("NaN audio in the second chunk", [](Script& s) { s.nan_frame = 5; }, 4,
      "the model produced non-finite audio at frame 4 (a sample of NaN); its weights or the voice hold NaN or "
      "infinite values");
  return f;
}

TEST_P(BothModes, FailuresEndTheStreamWithOneErrorAndReleaseTheSession) {
  for (const Failure& f : failures()) {
    SCOPED_TRACE(f.name);
    const bool guided = f.script.fail_null_prompt != 0;
    Harness h(GetParam(), f.script, {}, 1000, 10, guided ? std::optional<float>(2.0f) : std::nullopt);
    auto stream = h.start({chunk(3, 20), chunk(3, 20)});
    Collected got = read_all(stream);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->to_string(), f.message);
    // What arrives is always a prefix of the audio, in order. In the two-thread
    // mode a backbone error can overtake queued audio, and a decode failure
    // ends the decoder's items (one a batch) at the failing batch.
    const Pcm want = expected_pcm({3, 3});
    const Pcm pcm = got.joined();
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), want.begin()));
    const std::size_t failing_decode = f.script.fail_decode + f.script.panic_decode;
    if (GetParam()) {
      EXPECT_EQ(pcm.size(), f.pcm_frames * 4);
    } else if (failing_decode != 0) {
      EXPECT_EQ(got.items.size(), failing_decode - 1);
    } else {
      EXPECT_LE(pcm.size(), f.pcm_frames * 4);
    }
    EXPECT_FALSE(h.session->is_in_flight());
    // The session serves the next generation.
    auto next = h.session->stream_chunks({}, counting());
    EXPECT_TRUE(next);
  }
}

TEST(Generation, DecoderEndingBeforeFirstAudioStopsTheBackboneAfterOneLatent) {
  Script script;
  script.fail_decode = 1;
  Harness h(false, script);
  auto stream = h.start({chunk(3, 50), chunk(3, 50)});
  Collected got = read_all(stream);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(h.model->steps(), 1u);
}

TEST_P(BothModes, DroppingTheStreamWhileWorkersBlockCancelsQuietly) {
  Harness h(GetParam());
  {
    auto stream = h.start({chunk(3, 500), chunk(3, 500)});
    // 4 items fill the output channel; in the two-thread mode 16 more frames
    // then fill the frame channel.
    const std::size_t blocked_at = GetParam() ? 5 : 22;
    while (h.model->steps() < blocked_at) std::this_thread::yield();
    EXPECT_TRUE(h.session->is_in_flight());
  }
  EXPECT_FALSE(h.session->is_in_flight());
  auto again = h.start({chunk(1, 2)});
  EXPECT_EQ(read_all(again).joined().size(), 8u);
}

TEST_P(BothModes, DestroyingTheSessionDoesNotStopItsGeneration) {
  Harness h(GetParam());
  auto stream = h.start({chunk(2, 30), chunk(2, 10)});
  std::weak_ptr<ScriptedModel> model = h.model;
  h.session.reset();
  h.model.reset();
  EXPECT_EQ(read_all(stream).joined(), expected_pcm({30, 10}));
  EXPECT_TRUE(model.expired());  // the workers released their shares
}

TEST_P(BothModes, SecondGenerationIsBusyUntilTheFirstIsDropped) {
  // The first generation's first step waits for the test: unread, two threads
  // could otherwise finish all 50 frames into the channels and clear the flag.
  auto go = std::make_shared<std::atomic<bool>>(false);
  Script script;
  script.before_step = [go](const ScriptedModel&, std::size_t n) {
    if (n == 1) go->wait(false);
  };
  Harness h(GetParam(), std::move(script), {}, 100, 40);
  auto first = h.start({chunk(3, 50)});
  auto busy = h.session->stream_chunks({chunk(3, 5)}, counting());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Error::Kind::Busy);
  EXPECT_EQ(busy.error().to_string(),
            "a generation is already in flight on this session; finish or drop that SpeechStream first, or build "
            "a second session");
  // The budget test comes first.
  auto over = h.session->stream_chunks({chunk(21, 40)}, counting());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Error::Kind::BudgetExceeded);
  go->store(true);
  go->notify_all();
  { SpeechStream gone = std::move(first); }
  auto second = h.session->stream_chunks({chunk(3, 5)}, counting());
  ASSERT_TRUE(second);
  EXPECT_EQ(read_all(*second).joined().size(), 20u);
}

TEST(Generation, BudgetCheckUsesTheLargestChunkNeed) {
  Harness h(false, {}, {}, 100, 40);
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::optional<std::size_t> need;  // set: refused with this need
  } cases[] = {
      {"need 100 fits 100", {chunk(20, 40)}, std::nullopt},
      {"need 101", {chunk(21, 40)}, 101},
      {"only the last chunk is over", {chunk(1, 1), chunk(2, 2), chunk(21, 40)}, 101},
      {"needs are not summed", {chunk(10, 40), chunk(10, 30)}, std::nullopt},
      {"a huge frame budget saturates", {chunk(1, std::numeric_limits<std::size_t>::max())},
       std::numeric_limits<std::size_t>::max()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = h.session->stream_chunks(std::move(c.chunks), counting());
    if (!c.need) {
      ASSERT_TRUE(s);
      (void)read_all(*s);
      continue;
    }
    ASSERT_FALSE(s);
    const auto* e = s.error().get<Error::BudgetExceeded>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->need, *c.need);
    EXPECT_EQ(e->budget, 100u);
    EXPECT_FALSE(h.session->is_in_flight());
  }
  EXPECT_EQ(Error(Error::BudgetExceeded{101, 100}).to_string(),
            "needs a KV budget of 101 but the session was primed with 100; build the session with a larger "
            "max_seq_len, or split the text");
}

TEST(Generation, CodecInitFailureReleasesTheSession) {
  Script script;
  script.fail_codec_init = 1;
  Harness h(false, script);
  auto s = h.session->stream_chunks({chunk(1, 1)}, counting());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Error::Kind::Tensor);
  EXPECT_EQ(s.error().to_string(), "scripted codec init failure");
  EXPECT_FALSE(h.session->is_in_flight());
  EXPECT_TRUE(h.session->stream_chunks({chunk(1, 1)}, counting()));
}

// Decode 2 takes frame 2 alone (step 3 waits until it has started) and then
// holds until `ready` says the frames it waits for are queued.
Script gated(std::function<bool(const ScriptedModel&)> ready) {
  Script s;
  s.before_step = [](const ScriptedModel& m, std::size_t n) {
    if (n == 3) {
      while (m.decodes() < 2) std::this_thread::yield();
    }
  };
  s.before_decode = [ready](const ScriptedModel& m, std::size_t n) {
    if (n == 2) {
      while (!ready(m)) std::this_thread::yield();
    }
  };
  return s;
}

TEST(Generation, DecoderJoinsPendingLatentsUpToSixteenWithinAChunk) {
  std::atomic<BasicSession<ScriptedModel>*> session = nullptr;
  auto backbone_done = [&](const ScriptedModel&) { return !session.load()->is_in_flight(); };
  {
    // Budget 5: frames 3..5 are pending once the backbone has finished.
    Harness h(false, gated(backbone_done));
    session = h.session.get();
    auto stream = h.start({chunk(2, 5)});
    Collected got = read_all(stream);
    EXPECT_EQ(h.model->batch_sizes(), (std::vector<std::size_t>{1, 1, 3}));
    EXPECT_EQ(got.items.size(), 3u);
    EXPECT_EQ(got.joined(), expected_pcm({5}));
  }
  {
    // Step 19 runs only once frames 3..18 were queued: a batch of 16.
    Harness h(false, gated([](const ScriptedModel& m) { return m.steps() >= 19; }));
    auto stream = h.start({chunk(2, 30)});
    Collected got = read_all(stream);
    auto sizes = h.model->batch_sizes();
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes[2], 16u);
    EXPECT_EQ(got.joined(), expected_pcm({30}));
  }
  {
    // A ChunkEnd between pending latents ends the batch; the next chunk's
    // latents decode from a fresh codec state.
    Harness h(false, gated(backbone_done));
    session = h.session.get();
    auto stream = h.start({chunk(2, 3), chunk(2, 2)});
    Collected got = read_all(stream);
    EXPECT_EQ(h.model->batch_sizes(), (std::vector<std::size_t>{1, 1, 1, 2}));
    EXPECT_EQ(got.joined(), expected_pcm({3, 2}));
  }
}

TEST(Generation, NewGenerationMayStartWhileTheDecoderStillDelivers) {
  Harness h(false);
  auto first = h.start({chunk(2, 3)});
  // Three frames fit the channels without reading: the backbone ends and
  // releases the session while the audio still waits in the stream.
  while (h.session->is_in_flight()) std::this_thread::yield();
  auto second = h.start({chunk(2, 2)});
  EXPECT_EQ(read_all(first).joined().size(), 12u);
  EXPECT_EQ(read_all(second).joined().size(), 8u);
}

}  // namespace
