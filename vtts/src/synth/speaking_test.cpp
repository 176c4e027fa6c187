// Session creation from the primed cache, and the speaking front.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "plan.hpp"

#include "testing/synth_fixture.hpp"

namespace vtts::synth {
namespace {

using vtts::testing::CountingModel;
using vtts::testing::test_parts;
using vtts::testing::test_synth;
using vtts::testing::TestSynth;
using vtts::testing::TestSynthOptions;
using vtts::testing::voice_values;

// Yields "(ok)" on success, so an EXPECT_EQ against an expected error message still fails with a
// readable value instead of calling error() on a value.
std::string error_text(const auto& r) { return r ? "(ok)" : r.error().to_string(); }

// Audio compared bit for bit: the decoder thread's joined codec calls give
// the samples of single-frame calls.
::testing::AssertionResult same(const Pcm& a, const Pcm& b) {
  // Sizes are checked first so that std::mismatch below never reads past the end of b.
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin());
  if (ia == a.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sample " << (ia - a.begin()) << ": " << *ia << " vs " << *ib;
}

// Registers a voice of the given number of frames from the fixture's values; with with_null it
// also passes a zeroed null embedding of the same size, which is what lets a guided (CFG) session
// prime a null branch on a model whose null branch is not primed without a voice.
Result<void> add(TestSynth& s, std::string_view name, std::size_t frames, bool with_null = false) {
  const auto values = voice_values(frames);
  if (with_null) {
    const std::vector<float> silence(values.size(), 0.0f);
    return s.add_voice_from_embedding(name, values, frames, 256, std::span(silence));
  }
  return s.add_voice_from_embedding(name, values, frames, 256, std::nullopt);
}

SpeechOptions in(std::string voice) {
  SpeechOptions o;
  o.voice = std::move(voice);
  return o;
}

// Options for a model whose voices take one extra position for the speaker sink.
TestSynthOptions with_sink() {
  TestSynthOptions o;
  o.spec.flow.speaker_sink = checkpoint_gen::SinkKind::Sink;
  o.spec.cfg_null_audio_empty = true;  // a model with sinks primes its null branch without a voice
  return o;
}

// ---- budgets ----

TEST(SynthBudget, SessionDefaultSizesForTheVoiceAndTheLargestChunk) {
  // Expected budgets follow m + reserve + frame estimate: v3 at 50 tokens gives 50 + 512 + 234 =
  // 796, and at 0 tokens 0 + 512 + 25 = 537.
  auto s = test_synth();
  ASSERT_TRUE(s);
  // At 12.5 frames per second: max_tokens (capped at 200) + the reserve (the
  // voice's frames, at least 512) + the frame estimate of max_tokens.
  const struct {
    std::string voice;
    std::size_t max_tokens;
    std::size_t want;
  } cases[] = {
      {"v3", 0, 537},      {"v3", 50, 796},     {"v3", 200, 1571}, {"v3", 1000, 1571},
      {"v512", 200, 1571}, {"v800", 200, 1859},
  };
  ASSERT_TRUE(add(*s, "v3", 3));
  ASSERT_TRUE(add(*s, "v512", 512));
  ASSERT_TRUE(add(*s, "v800", 800));
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.voice, c.max_tokens));
    SpeechOptions o = in(c.voice);
    o.max_tokens = c.max_tokens;
    auto session = s->session_default(o);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->seq_budget(), c.want);
  }
  // A synthesizer with no voices registered takes the minimum reserve, so the default 50 tokens
  // give the same 796 as v3.
  auto voiceless = test_synth();
  ASSERT_TRUE(voiceless);
  auto none = voiceless->session_default({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->seq_budget(), 796u);  // default max_tokens 50, no voice
}

TEST(SynthBudget, AVoicePromptMustLeaveRoomInTheBudget) {
  auto s = test_synth(with_sink());
  ASSERT_TRUE(s);
  // A budget equal to the prompt length is refused and one more is accepted, so the prompt must be
  // strictly shorter than the budget.
  ASSERT_TRUE(add(*s, "v", 100));  // 101 positions with the sink
  auto tight = s->session(in("v"), 101);
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().kind(), Error::Kind::VoicePromptTooLong);
  EXPECT_EQ(tight.error().to_string(),
            "the voice prompt alone is 101 frames, which does not fit a KV budget of 101; build the session with a "
            "larger max_seq_len, or use a shorter voice prompt");
  auto fits = s->session(in("v"), 102);
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->seq_budget(), 102u);
}

// With a speaker sink a voice fills one position more than its frames; a
// reserve of the frames alone left every stream of a voice of 512 frames or
// more one position short (BudgetExceeded).
TEST(SynthBudget, LongVoicesSpeakOnAModelWithASpeakerSink) {
  TestSynthOptions o = with_sink();
  o.defaults.max_tokens = 8;
  auto s = test_synth(o);
  ASSERT_TRUE(s);
  // 511 frames cross the 512 minimum only once the sink is counted (512), while 512 and 800 frames
  // need 513 and 801; each must still speak and size its default session to match.
  for (std::size_t frames : {511u, 512u, 800u}) {
    SCOPED_TRACE(frames);
    const std::string name = fmt::format("v{}", frames);
    ASSERT_TRUE(add(*s, name, frames));
    auto pcm = s->say_with("Hi.", in(name));
    ASSERT_TRUE(pcm) << pcm.error().to_string();
    EXPECT_FALSE(pcm->empty());
    auto session = s->session_default(in(name));
    ASSERT_TRUE(session);
    // The reserve here is max(frames + 1, 512), the sink included, plus 8 tokens and their frame
    // estimate at 12.5 frames per second.
    EXPECT_EQ(session->seq_budget(), std::max<std::size_t>(frames + 1, 512) + 8 + plan::frame_budget(8, 12.5));
  }
}

// ---- the primed cache ----

TEST(SynthPrimed, PrimesOncePerVoiceAndGuidanceMode) {
  std::shared_ptr<const CountingModel> model;
  auto s = test_synth({}, &model);
  ASSERT_TRUE(s);
  // Only v has a null embedding, so only v can be primed for guidance further down.
  ASSERT_TRUE(add(*s, "v", 3, /*with_null=*/true));
  ASSERT_TRUE(add(*s, "w", 2));

  auto first = s->session_default(in("v"));
  auto second = s->session_default(in("v"));
  ASSERT_TRUE(first && second);
  // Two sessions of the same voice and mode run the voice prompt through the model once; the
  // second is served from the primed cache.
  EXPECT_EQ(model->audio_prompts, 1u);
  // Generating in one session leaves the other (and the cache) as it was.
  auto a = first->say("Hi there.");
  auto b = second->say("Hi there.");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(same(*a, *b));
  auto third = s->session_default(in("v"));
  ASSERT_TRUE(third);
  // A session made after two generations still speaks the same samples, so neither generation
  // changed the cached primed state.
  EXPECT_TRUE(same(third->say("Hi there.").value(), *a));

  // With a coefficient of 1.0 guidance is off, so this resolves to the same cache entry as the
  // unset coefficient: no new prompt, no new entry.
  SpeechOptions unity = in("v");
  unity.cfg_coef = 1.0f;  // no guidance: shares the unguided entry
  ASSERT_TRUE(s->session_default(unity));
  EXPECT_EQ(model->audio_prompts, 1u);
  EXPECT_EQ(s->primed_count(), 1u);

  SpeechOptions guided = in("v");
  guided.cfg_coef = 1.5f;
  ASSERT_TRUE(s->session_default(guided));
  // Guided priming is a separate entry and runs two prompts, one for the voice and one for its
  // null embedding, taking the count from 1 to 3.
  EXPECT_EQ(model->audio_prompts, 3u);  // the voice and its null embedding
  EXPECT_EQ(s->primed_count(), 2u);
  ASSERT_TRUE(s->session_default(in("w")));
  EXPECT_EQ(s->primed_count(), 3u);

  // Forgetting a voice drops every guidance mode of it; forgetting an unknown name is a no-op, not
  // an error.
  s->forget_primed("v");  // both of v's entries, not w's
  EXPECT_EQ(s->primed_count(), 1u);
  s->forget_primed("nobody");
  EXPECT_EQ(s->primed_count(), 1u);
}

TEST(SynthPrimed, TheCacheIsEmptiedWhenAnInsertionFindsSixteenEntries) {
  std::shared_ptr<const CountingModel> model;
  auto s = test_synth({}, &model);
  ASSERT_TRUE(s);
  // Seventeen one-frame voices: sixteen fill the cache and the seventeenth triggers the clear.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(add(*s, fmt::format("v{:02}", i), 1));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(s->session(in(fmt::format("v{:02}", i)), 40));
  EXPECT_EQ(s->primed_count(), 16u);
  ASSERT_TRUE(s->session(in("v03"), 40));  // a hit changes nothing
  EXPECT_EQ(s->primed_count(), 16u);
  EXPECT_EQ(model->audio_prompts, 16u);
  // Inserting a new entry into a full cache of sixteen empties it first, so only v16 remains.
  ASSERT_TRUE(s->session(in("v16"), 40));
  EXPECT_EQ(s->primed_count(), 1u);
  // The repeat is a hit on the single remaining entry, so the prompt count stays at 17.
  ASSERT_TRUE(s->session(in("v16"), 40));
  EXPECT_EQ(model->audio_prompts, 17u);
}

TEST(SynthPrimed, GuidanceNeedsANullBranchTheVoiceCanGive) {
  std::shared_ptr<const CountingModel> model;
  // Without cfg_null_audio_empty, guidance needs the voice's null branch, which a plain embedding
  // without a null part cannot give.
  auto s = test_synth({}, &model);  // cfg_null_audio_empty false
  ASSERT_TRUE(s);
  ASSERT_TRUE(add(*s, "plain", 2));
  ASSERT_TRUE(add(*s, "cloned", 2, /*with_null=*/true));
  SpeechOptions o = in("plain");
  o.cfg_coef = 2.0f;
  auto refused = s->session_default(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Unsupported);
  EXPECT_EQ(refused.error().to_string(),
            "this model conditions its CFG null branch on silence (cfg_null_audio_empty=false), which needs the "
            "voice's source audio. Register the voice with add_voice_from_pcm instead of a precomputed embedding, or "
            "disable CFG.");
  EXPECT_EQ(s->primed_count(), 0u);  // a failed priming stores nothing
  o.voice = "cloned";
  auto cloned = s->session_default(o);
  ASSERT_TRUE(cloned) << cloned.error().to_string();
  auto pcm = cloned->say("Hi.");
  ASSERT_TRUE(pcm) << pcm.error().to_string();

  // A copy of the test parts that declares a checkpoint voice, used to build a synthesizer around
  // a baked-in voice.
  auto parts = *test_parts();
  parts.config.voices = {tts_model::VoiceConfig{"narrator", {}, "voices.narrator"}};
  TestSynth baked(std::move(parts));
  // The baked-in voice is inserted directly; with CFG requested and no voice named, the session is
  // refused with the baked-in message rather than the null-branch one.
  baked.insert_baked_in("narrator", Voice{tensor::Tensor::zeros({1, 2, 256}).value(), {}, {}});
  SpeechOptions b;
  b.cfg_coef = 2.0f;
  EXPECT_EQ(error_text(baked.session_default(b)),
            "this checkpoint has baked-in voices, which do not support CFG: disable it (cfg_coef of 1.0 or unset)");

  // With cfg_null_audio_empty every voice's null branch is primed without a voice.
  std::shared_ptr<const CountingModel> sink_model;
  // Here the null branch is primed by the no-voice prompt, so guiding the plain voice costs one
  // audio prompt and one no-voice prompt.
  auto empty_null = test_synth(with_sink(), &sink_model);
  ASSERT_TRUE(empty_null);
  ASSERT_TRUE(add(*empty_null, "plain", 2));
  SpeechOptions g = in("plain");
  g.cfg_coef = 2.0f;
  auto guided = empty_null->session_default(g);
  ASSERT_TRUE(guided) << guided.error().to_string();
  EXPECT_EQ(sink_model->audio_prompts, 1u);
  EXPECT_EQ(sink_model->no_voice_prompts, 1u);
}

TEST(SynthPrimed, AVoicelessSynthesizerPrimesEachSessionWithoutAVoiceAndCachesNothing) {
  std::shared_ptr<const CountingModel> model;
  auto s = test_synth(with_sink(), &model);
  ASSERT_TRUE(s);
  // Both sessions run their own no-voice priming (two prompts) and nothing is stored, since there
  // is no voice to key an entry by.
  auto a = s->session({}, 300);
  auto b = s->session_default({});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(model->no_voice_prompts, 2u);
  EXPECT_EQ(model->audio_prompts, 0u);
  EXPECT_EQ(s->primed_count(), 0u);
  auto pcm = a->say("Hi.");
  ASSERT_TRUE(pcm) << pcm.error().to_string();
  EXPECT_FALSE(pcm->empty());
  // The synthesizer's say uses the same voiceless priming, so it produces as many samples as the
  // session did.
  EXPECT_EQ(s->say("Hi.").value().size(), pcm->size());
}

// A voice of no frames is a prompt of nothing: its sessions speak what a
// voice-less session speaks, with or without a speaker sink (a model without
// one refused every session of such a voice at its first use).
TEST(SynthPrimed, AVoiceOfNoFramesSpeaksAsNoVoice) {
  const struct {
    const char* name;
    TestSynthOptions options;
  } cases[] = {{"no speaker sink", TestSynthOptions{}}, {"speaker sink", with_sink()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSynthOptions o = c.options;
    o.defaults.max_tokens = 8;
    auto voiceless = test_synth(o);
    auto voiced = test_synth(o);
    ASSERT_TRUE(voiceless && voiced);
    // Each case builds two synthesizers from the same options; only the second registers a
    // zero-frame voice, and both must produce the same samples bit for bit.
    ASSERT_TRUE(add(*voiced, "silent", 0));
    auto want = voiceless->say("Hi there.");
    auto got = voiced->say_with("Hi there.", in("silent"));
    ASSERT_TRUE(want) << want.error().to_string();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(got->empty());
    EXPECT_TRUE(same(*got, *want));
  }
}

// ---- speaking ----

TEST(SynthSpeaking, SayIsTheStreamCollectedAndTheSeedFixesTheSamples) {
  TestSynthOptions o;
  o.defaults.max_tokens = 12;
  auto s = test_synth(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(add(*s, "v", 4));
  constexpr std::string_view text = "Hello there. How are you today?";
  auto said = s->say(text);
  ASSERT_TRUE(said) << said.error().to_string();
  // Iterating the stream yields one item per chunk; more than one item shows the text was split
  // into chunks.
  auto stream = s->stream(text);
  ASSERT_TRUE(stream);
  Pcm streamed;
  std::size_t items = 0;
  for (auto& item : *stream) {
    ASSERT_TRUE(item) << item.error().to_string();
    streamed.insert(streamed.end(), item->begin(), item->end());
    ++items;
  }
  EXPECT_GT(items, 1u);
  EXPECT_TRUE(same(streamed, *said));  // unset seeds fall back to the default seed

  // A fixed seed gives identical samples across calls, and differs from the run with the default
  // seed.
  SpeechOptions seeded = in("v");
  seeded.seed = 99;
  auto x = s->say_with(text, seeded);
  auto y = s->say_with(text, seeded);
  ASSERT_TRUE(x && y);
  EXPECT_TRUE(same(*x, *y));
  EXPECT_FALSE(same(*x, *said));
}

TEST(SynthSpeaking, ConcurrentStreamsNeverSeeBusyAndADroppedStreamJoins) {
  std::shared_ptr<const CountingModel> model;
  TestSynthOptions o;
  o.defaults.max_tokens = 8;
  auto s = test_synth(o, &model);
  ASSERT_TRUE(s);
  ASSERT_TRUE(add(*s, "v", 2));
  // Baseline count of references to the model; streams and their workers hold further ones while
  // alive.
  const long holders = model.use_count();
  {
    auto one = s->stream("One. Two. Three.");
    auto two = s->stream("Four. Five. Six.");
    ASSERT_TRUE(one) << one.error().to_string();
    ASSERT_TRUE(two) << two.error().to_string();
    std::vector<std::thread> readers;
    std::atomic<int> ok = 0;
    // Each stream is read on its own thread at the same time; both must finish with every item a
    // value.
    for (auto* st : {&*one, &*two}) {
      readers.emplace_back([st, &ok] {
        bool good = true;
        for (auto& item : *st) good = good && item.has_value();
        if (good) ++ok;
      });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(ok, 2);

    // Dropped after its first chunk, long before the end.
    auto dropped = s->stream("Seven. Eight. Nine. Ten. Eleven. Twelve.");
    ASSERT_TRUE(dropped);
    // Reading one item and leaving the scope destroys the stream with chunks still to generate;
    // its worker must be joined then.
    auto first = dropped->next();
    ASSERT_TRUE(first && *first);
  }
  // Every worker has been joined and released its model reference.
  EXPECT_EQ(model.use_count(), holders);
}

TEST(SynthSpeaking, FailuresComeInTheirOrder) {
  auto s = test_synth();
  ASSERT_TRUE(s);
  ASSERT_TRUE(add(*s, "v", 2));
  SpeechOptions unknown = in("nobody");
  // An empty text is reported before the unknown voice, because chunk planning runs before the
  // voice is looked up.
  EXPECT_EQ(error_text(s->stream_with("", unknown)), "nothing to synthesize: the text is empty");
  EXPECT_EQ(error_text(s->session_default(unknown)), "no voice 'nobody' is registered; this model has v");

  SpeechOptions cold;
  cold.temperature = -1.0f;
  EXPECT_EQ(error_text(s->say_with("Hi.", cold)), "temperature must be >= 0, got -1");

  SpeechOptions hot;
  hot.temperature = INFINITY;
  // An infinite temperature passes option resolution but fails when the default random generator
  // is built, with a Tensor error.
  auto refused = s->stream_with("Hi.", hot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Tensor);
  // Supplying a generator skips that construction, so the same options stream successfully, and
  // session_default never builds one.
  auto own_rng = s->stream_with_rng("Hi.", hot, std::make_unique<flow_lm::NormalRng>(
                                                   flow_lm::NormalRng::create(1, 0.5f).value()));
  EXPECT_TRUE(own_rng) << own_rng.error().to_string();
  EXPECT_TRUE(s->session_default(hot));

  TestSynthOptions no_tok;
  no_tok.with_tokenizer = false;
  auto bare = test_synth(no_tok);
  ASSERT_TRUE(bare);
  const std::string no_tokenizer =
      "this model was loaded without a tokenizer; pass one to SynthBuilder::tokenizer, or use the lower-level TTSModel "
      "API with pre-tokenized input";
  // Without a tokenizer, the tokenizer check comes before chunk planning, so even an empty text
  // reports the missing tokenizer.
  EXPECT_EQ(error_text(bare->stream("")), no_tokenizer);
  EXPECT_EQ(error_text(bare->say_with("Hi.", cold)), "temperature must be >= 0, got -1");
  EXPECT_TRUE(bare->session_default({}));  // sessions need no tokenizer
}

}  // namespace
}  // namespace vtts::synth
