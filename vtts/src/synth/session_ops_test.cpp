// The text operations of a session over the scripted model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "synth/scripted_model.hpp"
#include "synth/session_ops.hpp"
#include "testing/fake_tokenizers.hpp"

namespace {

using namespace vtts::synth;
using vtts::Error;
using vtts::synth::testing::Script;
using vtts::synth::testing::ScriptedModel;
using vtts::synth::testing::ScriptedState;

struct Options {
  // Key/value positions the session may use, prefix included.
  std::size_t seq_budget = 1000;
  // Positions the voice prompt already fills; the primed state reports the same count.
  std::size_t prefix_len = 10;
  // false builds the model with no tokenizer, which leaves only ready token ids usable.
  bool tokenizer = true;
  float temperature = 0.7f;
  Script script = {};
};

// Takes the options by reference so it can move the script out; make_session takes its own copy,
// so callers keep theirs.
std::shared_ptr<ScriptedModel> model_of(Options& o) {
  std::unique_ptr<vtts::Tokenizer> tok;
  if (o.tokenizer) tok = std::make_unique<vtts::testing::CharTokenizer>();
  return std::make_shared<ScriptedModel>(std::move(o.script), std::move(tok));
}

std::unique_ptr<BasicSession<ScriptedModel>> make_session(Options o = {}) {
  // The scripted primed state reports prefix_len filled positions out of a capacity of seq_budget.
  SessionParts<ScriptedModel> p{.model = model_of(o),
                                .primed = ScriptedState{.positions = o.prefix_len, .capacity = o.seq_budget}};
  p.frame_rate = 12.5;
  p.seed = 7;
  p.max_tokens = 50;
  p.seq_budget = o.seq_budget;
  p.prefix_len = o.prefix_len;
  p.temperature = o.temperature;
  return std::make_unique<BasicSession<ScriptedModel>>(std::move(p));
}

// Ready noise for stream_tokens, which takes a generator directly rather than a seed.
std::unique_ptr<vtts::flow_lm::Rng> noise(uint64_t seed = 1) {
  return std::make_unique<vtts::flow_lm::NormalRng>(vtts::flow_lm::NormalRng::create(seed, 0.7f).value());
}

// Stops at the first error and records it as a test failure; items, when given, receives each
// delivered piece.
Pcm drain(SpeechStream& s, std::vector<Pcm>* items = nullptr) {
  Pcm all;
  while (auto item = s.next()) {
    EXPECT_TRUE(*item) << item->error().to_string();
    if (!*item) break;
    if (items) items->push_back(**item);
    all.insert(all.end(), (*item)->begin(), (*item)->end());
  }
  return all;
}

TEST(ChunkTokenLimit, LongestChunkThatFitsTheRoomUpTo200) {
  struct Case {
    std::size_t budget, prefix;
    std::optional<std::size_t> want;
  } cases[] = {
      {41, 10, 1},      {110, 10, 14},  {1010, 10, 188}, {1068, 10, 199}, {1069, 10, 200},
      {100000, 10, 200}, {40, 10, std::nullopt}, {10, 10, std::nullopt}, {5, 10, std::nullopt},
      {std::numeric_limits<std::size_t>::max(), 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "budget " << c.budget << ", prefix " << c.prefix);
    // Budget 110 with prefix 10 leaves room 100, which holds 14 tokens; 1068 and 1069 show the
    // step up to the cap of 200; 40 against 41 is where one token first fits; an equal or larger
    // prefix gives no limit.
    EXPECT_EQ(chunk_token_limit(c.budget, c.prefix, 12.5), c.want);
  }
}

TEST(Session, DebugText) {
  // Session wraps the basic session and reports the scripted model's sample rate and the budget
  // given here.
  Session s(make_session({.seq_budget = 1059}));
  EXPECT_EQ(s.debug_string(), "Session { sample_rate: 24000, seq_budget: 1059 }");
  EXPECT_EQ(s.debug_string(true), "Session {\n    sample_rate: 24000,\n    seq_budget: 1059,\n}");
  EXPECT_EQ(s.sample_rate(), 24000u);
  EXPECT_EQ(s.seq_budget(), 1059u);
}

TEST(SessionOps, StreamTokensBuildsOneChunkWithTheStandardFrameBudget) {
  auto session = make_session({.seq_budget = 100, .prefix_len = 59});
  // Empty tokens are refused before any chunk is built.
  auto empty = session->stream_tokens({}, 1, noise());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), Error::Kind::InvalidArgument);
  EXPECT_EQ(empty.error().to_string(), "nothing to synthesize: no tokens");

  // 3 tokens: frame budget ceil(12.5 * 3) = 38, need 3 + 38 + 59 = 100.
  auto fits = session->stream_tokens({1, 2, 3}, 0, noise());
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(drain(*fits).size(), 38u * 4);  // the scripted model never ends speech here
  auto over = session->stream_tokens({1, 2, 3, 4}, 0, noise());
  ASSERT_FALSE(over);
  // 4 tokens need 4 + 42 + 59 = 105, five over the budget of 100.
  EXPECT_EQ(over.error().get<Error::BudgetExceeded>()->need, 4u + 42 + 59);

  // No 200-token cap on ready tokens.
  auto big = make_session({.seq_budget = 2000});
  // 250 tokens pass where planned text would be cut at 200, because stream_tokens skips planning.
  auto many = big->stream_tokens(std::vector<uint32_t>(250, 5u), 0, noise());
  ASSERT_TRUE(many) << many.error().to_string();
}

TEST(SessionOps, WithoutTokenizerOnlyReadyTokensWork) {
  auto session = make_session({.tokenizer = false});
  auto ids = session->tokenize("hello");
  ASSERT_FALSE(ids);
  // tokenize reaches the model, whose tensor-level error is lifted with kind Tensor; stream checks
  // for a tokenizer first and refuses with Unsupported.
  EXPECT_EQ(ids.error().kind(), Error::Kind::Tensor);
  EXPECT_EQ(ids.error().to_string(), "No tokenizer available for LUTConditioner");
  auto s = session->stream("Hello there.");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Error::Kind::Unsupported);
  EXPECT_EQ(s.error().to_string(),
            "this model was loaded without a tokenizer; pass one to SynthBuilder::tokenizer, or use the lower-level "
            "TTSModel API with pre-tokenized input");
  // Ready ids need no tokenizer, since stream_tokens builds its chunk without planning.
  EXPECT_TRUE(session->stream_tokens({1, 2}, 0, noise()));
}

TEST(SessionOps, TokenizeEncodesTheTextUnchanged) {
  auto session = make_session();
  auto ids = session->tokenize("Hi 2");
  ASSERT_TRUE(ids);
  // One id per character, spaces and digits included.
  EXPECT_EQ(*ids, (std::vector<uint32_t>{'H', 'i', ' ', '2'}));
}

TEST(SessionOps, PlanningFitsChunksToTheBudgetOrRefuses) {
  // Room 100: chunks of at most 14 tokens (one a character here).
  Options o{.seq_budget = 110};
  auto session = make_session(o);
  auto s = session->stream("Some words that make a sentence longer than fourteen characters.");
  ASSERT_TRUE(s) << s.error().to_string();
  (void)drain(*s);
  auto prompts = 0;
  // More than three prompt_text calls show the text was cut into several chunks.
  for (const auto& call : session->parts().model->calls()) prompts += call == "prompt_text";
  EXPECT_GT(prompts, 3);

  // Room 30: not even one token fits; the text is planned uncut and the start refuses it.
  auto tight = make_session({.seq_budget = 40});
  auto refused = tight->stream("Hi.");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::BudgetExceeded);
  // A prefix of 12 already over a budget of 10 leaves no room at all.
  auto full = make_session({.seq_budget = 10, .prefix_len = 12});
  EXPECT_EQ(full->stream("Hi.").error().kind(), Error::Kind::BudgetExceeded);

  // Planning's own errors pass through.
  auto empty = session->say("   ");
  ASSERT_FALSE(empty);
  // Whitespace-only text fails in planning, before any generation starts.
  EXPECT_EQ(empty.error().to_string(), "nothing to synthesize: the text is empty");
}

TEST(SessionOps, SeedsDecideTheNoise) {
  Script script;
  // Chunk 1 ends speech on frame 4 and chunk 2 on frame 2; only chunk 1 is reached here.
  script.eos_from = {{1, 4}, {2, 2}};
  // The scripted model numbers chunks over its life: every call gets a fresh one.
  auto say = [&](std::optional<uint64_t> seed) {
    // A new session, and so a new scripted model, for each call.
    auto s = make_session({.script = script});
    auto pcm = seed ? s->say_seeded("Hello there. Bye.", *seed) : s->say("Hello there. Bye.");
    EXPECT_TRUE(pcm);
    return pcm.value_or(Pcm{});
  };
  const Pcm session_seed = say(std::nullopt);
  // One packed chunk of three words: end of speech on frame 4, then 3 extra frames.
  EXPECT_EQ(session_seed.size(), 7 * 4u);
  EXPECT_EQ(say(std::nullopt), session_seed);
  EXPECT_EQ(say(7), session_seed);  // the session's seed is 7
  // Another seed changes the noise and so the samples.
  EXPECT_NE(say(8), session_seed);
}

TEST(SessionOps, SayIsTheConcatenationOfTheStream) {
  Script script;
  // End frames differ per chunk, so the chunks differ in length and the stream yields several
  // pieces.
  script.eos_from = {{1, 3}, {2, 5}, {3, 2}, {4, 1}};
  // Two sessions, so each scripted model starts its chunk numbering at 1.
  auto a = make_session({.script = script});
  auto b = make_session({.script = script});
  auto said = a->say("One two. Three four five. Six.");
  auto streamed = b->stream("One two. Three four five. Six.");
  ASSERT_TRUE(said && streamed);
  std::vector<Pcm> items;
  Pcm joined = drain(*streamed, &items);
  EXPECT_GT(items.size(), 1u);
  EXPECT_EQ(*said, joined);
}

TEST(SessionOps, SayReturnsTheErrorNotPartialAudio) {
  Script script;
  // Generation fails at step 5 of the script.
  script.fail_step = 5;
  auto session = make_session({.script = script});
  auto r = session->say("Hello there.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "scripted step failure");
  // The failed generation no longer holds the session.
  EXPECT_FALSE(session->is_in_flight());
}

TEST(SessionOps, InfiniteTemperatureFailsWhenTheNoiseIsMade) {
  // An infinite temperature is refused when the noise generator is created, before any text is
  // planned.
  auto session = make_session({.temperature = std::numeric_limits<float>::infinity()});
  auto r = session->stream("Hello.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Tensor);
  EXPECT_NE(r.error().to_string().find("non-finite"), std::string::npos) << r.error().to_string();
}

TEST(SessionOps, StreamWhileAnotherRunsIsBusyUntilDropped) {
  auto session = make_session();
  auto first = session->stream("Hello there, this is long enough.");
  ASSERT_TRUE(first);
  auto second = session->stream("Hi.");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Error::Kind::Busy);
  // say and stream_tokens meet the same busy check as stream.
  EXPECT_EQ(session->say("Hi.").error().kind(), Error::Kind::Busy);
  EXPECT_EQ(session->stream_tokens({1}, 0, noise()).error().kind(), Error::Kind::Busy);
  { auto gone = std::move(*first); }
  // Dropping the first stream frees the session.
  EXPECT_TRUE(session->say("Hi."));
}

}  // namespace
