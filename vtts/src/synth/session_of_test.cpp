// Sessions over the real speech model, on a small generated checkpoint.
#include "synth/session_of.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "checkpoint/checkpoint_gen.hpp"
#include "synth/session_ops.hpp"
#include "testing/checkpoint_fixture.hpp"
#include "testing/fake_tokenizers.hpp"
#include "testing/random_weights.hpp"
#include "tensor/weight_writer.hpp"
#include "tts_model/config.hpp"

namespace vtts::synth {

// The speech model behind a recorder: the batch size of every decode, and a
// hook before each, so that a test can make latents pile up for the decoder.
struct RecordingModel {
  using State = tts_model::TTSState;
  using CodecState = mimi::MimiDecoderState;
  using Inner = ModelTraits<tts_model::TTSModel>;

  // The real model that every call is forwarded to through its ModelTraits; the recorder only adds
  // bookkeeping around it.
  std::shared_ptr<const tts_model::TTSModel> inner;
  // Optional hook that gets the 1-based count of decodes so far, this one included, and runs
  // before the decode itself on whichever thread decodes.
  std::function<void(std::size_t decode)> before_decode;
  // Guards batches, which the decoding thread appends to and the test reads once the stream is
  // drained.
  mutable std::mutex mutex;
  // Frames per decode call, read from dimension 1 of each latent batch.
  mutable std::vector<std::size_t> batches;
  // Counts generation steps; atomic because the backbone increments it while a hook on the
  // decoding thread may spin on it.
  mutable std::atomic<std::size_t> steps = 0;

  uint32_t sample_rate() const { return inner->sample_rate(); }
  tensor::Result<CodecState> init_codec_state() const { return Inner::init_codec_state(*inner); }
  const Tokenizer* tokenizer() const { return Inner::tokenizer(*inner); }
  tensor::Result<std::vector<uint32_t>> tokenize(std::string_view t) const { return Inner::tokenize(*inner, t); }
  tensor::Result<void> prompt_text(State& s, std::span<const uint32_t> ids) const {
    return Inner::prompt_text(*inner, s, ids);
  }
  tensor::Result<void> prompt_text_null(State& s) const { return Inner::prompt_text_null(*inner, s); }
  tensor::Result<StepOut> generate_step(State& s, const tensor::Tensor* p, flow_lm::Rng& rng) const {
    ++steps;
    return Inner::generate_step(*inner, s, p, rng);
  }
  tensor::Result<StepOut> generate_step_cfg(State& s, State& n, const tensor::Tensor* p, flow_lm::Rng& rng,
                                            float coef) const {
    ++steps;
    return Inner::generate_step_cfg(*inner, s, n, p, rng, coef);
  }
  tensor::Result<tensor::Tensor> decode_latent(const tensor::Tensor& latent, CodecState& codec) const {
    std::size_t n;
    {
      // The count is taken under the lock, and the hook runs only after the lock is released, so a
      // waiting hook holds no lock.
      std::lock_guard lock(mutex);
      batches.push_back(latent.dim(1));
      n = batches.size();
    }
    if (before_decode) before_decode(n);
    return Inner::decode_latent(*inner, latent, codec);
  }
};

namespace {

using weight_type::WeightType;

// Prompt length in frames; it is also the capacity of the primed states, so they hold exactly four
// filled positions.
constexpr std::size_t kPromptFrames = 4;

struct Loaded {
  // Shared, so every session of one weight type runs on the same loaded model.
  std::shared_ptr<const tts_model::TTSModel> model;
  tts_model::TTSState primed;  // after a random voice prompt, with room for nothing more
  // Primed the same way from an all-zero audio prompt; it seeds the null branch when guidance is
  // on.
  tts_model::TTSState null_primed;
};

// One tiny checkpoint per weight type, loaded once. The end-of-speech threshold
// is raised so that every chunk runs to its frame budget (random weights would
// otherwise end speech on some early frame, and the tests want real length).
const Loaded& loaded(WeightType type) {
  // std::map keeps references to its values valid across later inserts, so a reference returned
  // here stays usable after the lock is released.
  static std::mutex mutex;
  static std::map<WeightType, Loaded> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(type); it != cache.end()) return it->second;
  auto ck = vtts::testing::in_memory_checkpoint(checkpoint_gen::tiny());
  // EXPECT rather than ASSERT: gtest's ASSERT macros return void, which a function returning a
  // reference cannot do.
  EXPECT_TRUE(ck) << ck.error().to_string();
  ck->config.eos_threshold = 1e30f;
  auto model = tts_model::TTSModel::load(ck->store.root(), std::make_unique<vtts::testing::CharTokenizer>(),
                                         ck->config, {}, type);
  EXPECT_TRUE(model) << model.error().to_string();
  auto shared = std::make_shared<const tts_model::TTSModel>(std::move(*model));
  // Fixed seed: the voice prompt is the same for every weight type and every run.
  vtts::testing::Rng rng(9);
  auto prompt = vtts::testing::random_tensor(rng, tensor::Shape{1, kPromptFrames, 256}, 1.0f);
  // Capacity equal to the prompt length, so any text needs grow before it fits.
  auto state = shared->init_flow_lm_state(1, kPromptFrames).value();
  auto prompted = shared->prompt_audio(state, prompt);
  EXPECT_TRUE(prompted) << prompted.error().to_string();
  auto null_state = shared->init_flow_lm_state(1, kPromptFrames).value();
  auto silent = tensor::Tensor::zeros({1, kPromptFrames, 256}).value();
  EXPECT_TRUE(shared->prompt_audio(null_state, silent));
  return cache.emplace(type, Loaded{shared, std::move(state), std::move(null_state)}).first->second;
}

template <class M>
SessionParts<M> parts_for(std::shared_ptr<const M> model, WeightType type, bool inline_decode,
                          std::optional<float> cfg = std::nullopt, std::size_t seq_budget = 400) {
  const Loaded& l = loaded(type);
  // grow copies the cached state, so running a session never changes the state shared through the
  // cache.
  SessionParts<M> p{.model = std::move(model), .primed = grow(l.primed, seq_budget).value()};
  // With a coefficient the session runs guided generation against its own widened copy of the null
  // state.
  if (cfg) p.null_branch = NullBranch<tts_model::TTSState>{*cfg, grow(l.null_primed, seq_budget).value()};
  p.modules = {comp::GainConfig{-3.0f}, comp::LimiterConfig{3.0f, 1.0f, 50.0f}};
  p.frame_rate = 12.5;
  p.seed = 11;
  p.max_tokens = 30;
  p.seq_budget = seq_budget;
  // Four here, the prompt's filled positions, as the first session test checks.
  p.prefix_len = tts_model::filled_positions(p.primed);
  p.temperature = 0.7f;
  // true runs backbone and decoder on one thread, false on two, as the tests' traces name them.
  p.inline_decode = inline_decode;
  return p;
}

// A fresh session over the cached model on each call; sessions of one type share that model.
std::unique_ptr<SessionOf> session_of(WeightType type, bool inline_decode, std::optional<float> cfg = std::nullopt) {
  return std::make_unique<SessionOf>(parts_for(loaded(type).model, type, inline_decode, cfg));
}

// Unlike say, keeps the audio from before an error and records the error as a test failure; items,
// when given, counts the delivered pieces.
Pcm drain(SpeechStream& s, std::size_t* items = nullptr) {
  Pcm all;
  while (auto item = s.next()) {
    EXPECT_TRUE(*item) << item->error().to_string();
    if (!*item) break;
    if (items) ++*items;
    all.insert(all.end(), (*item)->begin(), (*item)->end());
  }
  return all;
}

// 44 characters, above the max_tokens of 30 with one token per character, so planning makes more
// than one chunk.
constexpr std::string_view kText = "Hello there. This is a test of the session.";

// Audio is compared bit for bit: the same seed gives the same samples in both
// modes, however many pending latents the two-thread decoder takes per call.
::testing::AssertionResult same(const Pcm& a, const Pcm& b) {
  // Sizes are compared first, so the three-iterator mismatch never reads past the end of b.
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin());
  if (ia == a.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sample " << (ia - a.begin()) << ": " << *ia << " vs " << *ib;
}

TEST(SessionOf, GrowGivesStorageOfItsOwnAndRefusesASmallerBudget) {
  const Loaded& l = loaded(WeightType::F32);
  auto grown = grow(l.primed, 64);
  ASSERT_TRUE(grown) << grown.error().to_string();
  // Widening keeps the filled positions: still four out of 64.
  EXPECT_EQ(tts_model::filled_positions(*grown), kPromptFrames);
  // A budget of 3 is below the 4 filled positions and must fail.
  auto small = grow(l.primed, kPromptFrames - 1);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind(), Error::Kind::Tensor);
  EXPECT_EQ(small.error().to_string(), "cannot fit 4 filled KV positions into a budget of 3");
}

TEST(SessionOf, SameSeedSameAudioAndSayIsTheStreamConcatenated) {
  for (bool inline_decode : {true, false}) {
    SCOPED_TRACE(inline_decode ? "one thread" : "two threads");
    auto session = session_of(WeightType::F32, inline_decode);
    EXPECT_EQ(session->parts().prefix_len, kPromptFrames);
    auto a = session->say(kText);
    ASSERT_TRUE(a) << a.error().to_string();
    auto b = session->say(kText);
    ASSERT_TRUE(b);
    // At 1920 samples a frame, this is more than 20 frames of audio.
    EXPECT_GT(a->size(), 1920u * 20);
    EXPECT_EQ(a->size() % 1920, 0u);  // whole frames: the limiter's latency is compensated
    auto s = session->stream(kText);
    ASSERT_TRUE(s);
    std::size_t items = 0;
    const Pcm streamed = drain(*s, &items);
    // More than two pieces, so the stream really delivers audio in parts rather than in one block.
    EXPECT_GT(items, 2u);
    EXPECT_TRUE(same(*a, *b));
    // Streaming with the session seed must give the same samples as say.
    EXPECT_TRUE(same(streamed, *a));
    auto other_seed = session->say_seeded(kText, 12);
    ASSERT_TRUE(other_seed);
    // Seed 12 instead of the session's 11 must change the audio.
    EXPECT_FALSE(same(*other_seed, *a));
  }
}

// Both modes give the same audio, also when the decoder of the two-thread mode
// decodes many pending latents in one call.
TEST(SessionOf, OneThreadAndTwoThreadGiveTheSameAudio) {
  for (WeightType type : {WeightType::F32, WeightType::Q8_0, WeightType::Q4K}) {
    for (std::optional<float> cfg : {std::optional<float>(), std::optional<float>(1.5f)}) {
      SCOPED_TRACE(::testing::Message() << weight_type::to_string(type) << (cfg ? " guided" : ""));
      // Reference audio from the one-thread mode of a plain session.
      auto one = session_of(type, true, cfg);
      auto expected = one->say(kText);
      ASSERT_TRUE(expected) << expected.error().to_string();

      auto recording = std::make_shared<RecordingModel>();
      // The recorder wraps the same cached model, so both sessions run identical weights.
      recording->inner = loaded(type).model;
      BasicSession<RecordingModel> two(parts_for<RecordingModel>(recording, type, false, cfg));
      // Decode 2 waits until step 19, so frames pile up in the frame channel
      // and the next decode takes several of them (how many depends on where
      // the backbone is in its send when the decoder wakes).
      recording->before_decode = [&r = *recording](std::size_t n) {
        if (n == 2) {
          while (r.steps < 19) std::this_thread::yield();
        }
      };
      // Seed 11 and temperature 0.7 match parts_for, so this stream draws the same noise that say
      // drew with the session seed.
      auto s = two.stream_with_rng(kText, std::make_unique<flow_lm::NormalRng>(
                                              flow_lm::NormalRng::create(11, 0.7f).value()));
      ASSERT_TRUE(s);
      EXPECT_TRUE(same(drain(*s), *expected));
      std::lock_guard lock(recording->mutex);
      // At least one decode took eight or more frames at once, so the pile-up the hook forces did
      // happen.
      EXPECT_GE(*std::max_element(recording->batches.begin(), recording->batches.end()), 8u);
    }
  }
}

TEST(SessionOf, SecondGenerationIsBusyAndSucceedsAfterTheFirstIsDropped) {
  for (bool inline_decode : {true, false}) {
    auto session = session_of(WeightType::F32, inline_decode);
    auto first = session->stream(kText);
    ASSERT_TRUE(first);
    // Pulling one item puts the first generation in flight.
    ASSERT_TRUE(first->next());
    auto second = session->stream(kText);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), Error::Kind::Busy);
    { auto gone = std::move(*first); }
    auto third = session->say(kText);
    ASSERT_TRUE(third) << third.error().to_string();
    // The cancelled generation left the primed state as it was.
    auto fresh = session_of(WeightType::F32, inline_decode)->say(kText);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(same(*third, *fresh));
  }
}

TEST(SessionOf, SessionsOfOneModelGenerateAtOnce) {
  // Two sessions, one per mode, share the one cached Q8_0 model.
  auto a = session_of(WeightType::Q8_0, false);
  auto b = session_of(WeightType::Q8_0, true);
  auto want = session_of(WeightType::Q8_0, false)->say(kText);
  ASSERT_TRUE(want);
  Result<Pcm> got_a, got_b;
  std::thread ta([&] { got_a = a->say(kText); });
  std::thread tb([&] { got_b = b->say(kText); });
  ta.join();
  tb.join();
  // Both concurrent runs must match the lone run, so sessions of one model do not disturb each
  // other.
  ASSERT_TRUE(got_a && got_b);
  EXPECT_TRUE(same(*got_a, *want));
  EXPECT_TRUE(same(*got_b, *want));
}

// Non-finite weights or voices: the stream ends with an error naming the frame,
// in both modes, instead of delivering NaN audio as success.
TEST(SessionOf, NonFiniteAudioEndsTheStreamWithAnError) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::string tensor;  // weight to spoil; empty: spoil the voice prompt instead
    float value;
  } cases[] = {
      {"NaN in a flow model norm", "flow_lm.out_norm.weight", nan},
      {"infinity in the codec's projection", "mimi.quantizer.output_proj.weight", inf},
      {"NaN voice embedding", "", nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checkpoint is rebuilt from its weights here instead of taken from the cache, so that one
    // tensor can be spoiled.
    checkpoint_gen::CheckpointSpec spec = checkpoint_gen::tiny();
    auto weights = checkpoint_gen::make_weights(spec);
    ASSERT_TRUE(weights) << weights.error().to_string();
    tensor::SafetensorsWriter writer;
    for (auto& [name, t] : *weights) {
      // Only the first element of the named tensor is replaced.
      if (name == c.tensor) t.mutable_data()[0] = c.value;
      ASSERT_TRUE(writer.add(name, t));
    }
    auto store = tensor::WeightStore::from_bytes(writer.to_bytes().value(), tensor::WeightFormat::Safetensors);
    ASSERT_TRUE(store);
    auto config = tts_model::parse_tts_config(checkpoint_gen::config_json(spec));
    ASSERT_TRUE(config);
    config->eos_threshold = 1e30f;
    auto model = tts_model::TTSModel::load(store->root(), std::make_unique<vtts::testing::CharTokenizer>(), *config,
                                           {}, WeightType::F32);
    ASSERT_TRUE(model) << model.error().to_string();
    auto shared = std::make_shared<const tts_model::TTSModel>(std::move(*model));
    vtts::testing::Rng rng(9);
    auto prompt = vtts::testing::random_tensor(rng, tensor::Shape{1, kPromptFrames, 256}, 1.0f);
    // Voice case: one element of the prompt is replaced instead of a weight.
    if (c.tensor.empty()) prompt.mutable_data()[5] = c.value;
    auto primed = shared->init_flow_lm_state(1, kPromptFrames).value();
    ASSERT_TRUE(shared->prompt_audio(primed, prompt));
    for (bool inline_decode : {true, false}) {
      SCOPED_TRACE(inline_decode ? "one thread" : "two threads");
      // parts_for primes from the healthy cached model; the next two lines swap in this model's
      // state and its prefix length.
      SessionParts<tts_model::TTSModel> p = parts_for(shared, WeightType::F32, inline_decode);
      p.primed = grow(primed, p.seq_budget).value();
      p.prefix_len = tts_model::filled_positions(p.primed);
      SessionOf session(std::move(p));
      auto got = session.say(kText);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), Error::Kind::InvalidData);
      // Frame 0: the bad value already shows in the very first frame of audio.
      EXPECT_NE(got.error().to_string().find("the model produced non-finite audio at frame 0"), std::string::npos)
          << got.error().to_string();
    }
  }
}

}  // namespace
}  // namespace vtts::synth
