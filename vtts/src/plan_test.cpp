/*
 * Tests the planner's stages in the order a caller uses them: the frame_budget and max_tokens_for
 * arithmetic, then Chunk::make, then chunks to split and pack normalised text, then
 * fit_with_word_limit, fit and fit_or_error to cut chunks that exceed a token limit. Fake
 * tokenizers give one token per character or one per word, so expected counts can be worked out by
 * hand, and their fail_on mode shows how encoder errors surface. expect_consistent checks the
 * invariant that every stage keeps: a chunk's tokens, extra frames and frame budget all derive
 * from prepare_text_prompt of its text.
 */
#include "plan.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <thread>

#include "testing/fake_tokenizers.hpp"
#include "tts_model/text_prompt.hpp"

namespace {

using vtts::Error;
using vtts::plan::Chunk;
using vtts::preprocess::Lang;
using vtts::preprocess::Normalize;
using vtts::preprocess::rewrite::Rules;
using vtts::testing::CharTokenizer;
using vtts::testing::WordTokenizer;
namespace plan = vtts::plan;

// Frame rate passed to every planner call in these tests; the expected frame budgets and cut
// points depend on it.
constexpr double rate = 12.5;

// Collects chunk texts in order so that whole plans compare as one vector.
std::vector<std::string> texts(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.text);
  return out;
}

// Dereferences without a check, so it must only be given a tokenizer that does not fail on these
// texts.
std::vector<Chunk> make_chunks(const vtts::Tokenizer& tok, std::initializer_list<std::string_view> texts) {
  std::vector<Chunk> out;
  for (auto t : texts) out.push_back(*Chunk::make(std::string(t), tok, rate));
  return out;
}

// The expected values follow ceil((tokens / 3 + 2) * rate): 50 tokens at 12.5 give (16.67 + 2) *
// 12.5 = 233.3, rounded up to 234. Zero, negative and NaN rates give 0, and an infinite rate
// saturates at the size_t maximum.
TEST(FrameBudget, Formula) {
  struct {
    std::size_t tokens;
    double rate;
    std::size_t want;
  } cases[] = {
      {0, 12.5, 25},  {1, 12.5, 30}, {3, 12.5, 38}, {50, 12.5, 234}, {200, 12.5, 859},
      {0, 0.0, 0},    {9, 1.0, 5},   {10, -12.5, 0}, {10, std::nan(""), 0},
      {1, std::numeric_limits<double>::infinity(), std::numeric_limits<std::size_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tokens << " tokens at " << c.rate);
    EXPECT_EQ(plan::frame_budget(c.tokens, c.rate), c.want);
  }
}

// The answer is the largest n with n + frame_budget(n) <= budget. For budget 100, n = 14 costs 14
// + 84 = 98, while 15 costs 15 + 88 = 103. Budget 30 gets 0 because even one token costs 1 + 30.
TEST(MaxTokensFor, LargestFittingTokenCount) {
  struct {
    std::size_t budget, want;
  } cases[] = {{0, 0}, {30, 0}, {31, 1}, {100, 14}, {512, 94}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(plan::max_tokens_for(c.budget, rate), c.want);
  }
}

TEST(MaxTokensFor, AgreesWithTryingEveryCountDownwards) {
  // Brute force counts down from the budget itself, which is why budgets stop at 2000.
  auto reference = [](std::size_t budget, double r) -> std::size_t {
    for (std::size_t n = budget; n >= 1; --n)
      if (n + plan::frame_budget(n, r) <= budget) return n;
    return 0;
  };
  for (double r : {12.5, 25.0, 1.0, 0.001, 0.0, -3.0, std::nan("")}) {
    for (std::size_t budget = 0; budget <= 2000; ++budget) {
      ASSERT_EQ(plan::max_tokens_for(budget, r), reference(budget, r)) << "budget " << budget << " rate " << r;
    }
  }
  // Huge budgets answer at once and without overflow.
  constexpr auto huge = std::numeric_limits<std::size_t>::max();
  std::size_t n = plan::max_tokens_for(huge, rate);
  // Written as a subtraction so that the check itself cannot wrap around.
  EXPECT_LE(plan::frame_budget(n, rate), huge - n);
  // An infinite rate makes every frame budget the size_t maximum, so no token count fits.
  EXPECT_EQ(plan::max_tokens_for(huge, std::numeric_limits<double>::infinity()), 0u);
}

TEST(Chunk, MakeEncodesThePreparedTextAndKeepsThePlannedOne) {
  CharTokenizer tok;
  // The double space shows that text keeps the planned spelling, while tokens come from the
  // prepared prompt "Hello world.": 12 characters, so 12 tokens.
  auto chunk = Chunk::make("hello  world", tok, rate);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->text, "hello  world");
  auto want = tok.encode("Hello world.");
  EXPECT_EQ(chunk->tokens, *want);
  EXPECT_EQ(chunk->extra_frames, 3u);
  EXPECT_EQ(chunk->frame_budget, 75u);  // ceil((12 / 3 + 2) * 12.5)

  auto five = Chunk::make("one two three four five", tok, rate);
  EXPECT_EQ(five->extra_frames, 1u);

  CharTokenizer failing;
  // Matches "X" rather than "x" because make encodes the prepared, capitalised text.
  failing.fail_on = "X";
  auto bad = Chunk::make("x", failing, rate);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Tensor);
}

// Every chunk's tokens are the ids of its prepared text, with the budget to match.
void expect_consistent(const vtts::Tokenizer& tok, const std::vector<Chunk>& chunks) {
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.text);
    auto prompt = vtts::tts_model::prepare_text_prompt(c.text);
    EXPECT_EQ(c.tokens, *tok.encode(prompt.text));
    EXPECT_EQ(c.extra_frames, prompt.extra_frames);
    EXPECT_EQ(c.frame_budget, plan::frame_budget(c.tokens.size(), rate));
  }
}

// With limit 12 each sentence stands alone, because "First one. second one!" prepares to 22
// tokens; with limit 22 the first two pack exactly. The expected texts capitalise only each
// chunk's first letter, and an invalid byte comes out as U+FFFD.
TEST(Chunks, PacksSentencesAndEncodesEachChunk) {
  CharTokenizer tok;
  struct {
    std::string_view in;
    Normalize normalize;
    std::size_t max_tokens;
    std::vector<std::string> want;
  } cases[] = {
      {"first one. second one! third?", Normalize::off(), 12, {"First one.", "second one!", "third?"}},
      {"first one. second one! third?", Normalize::off(), 22, {"First one. second one!", "third?"}},
      {"  no normalisation\u00B2 ", Normalize::off(), 50, {"No normalisation\u00B2."}},
      {"N\u00B05 costs 5 \u20AC", Normalize{Rules::none(), Lang::En}, 50, {"Number 5 costs 5\u20AC"}},
      {"x\u00B2 \u2764\uFE0F", Normalize{Rules::none(), Lang::Fr}, 50, {"X au carr\u00E9 aime."}},
      {"caf\xff", Normalize::off(), 50, {"Caf\uFFFD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = plan::chunks(tok, c.in, c.normalize, c.max_tokens, rate);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(texts(*got), c.want);
    expect_consistent(tok, *got);
  }
}

// Input that is empty after trimming or normalisation is rejected: white space alone, symbols that
// normalise to nothing, or quotes that normalize_text strips from the end.
TEST(Chunks, EmptyTextIsAnError) {
  CharTokenizer tok;
  struct {
    std::string_view in;
    Normalize normalize;
  } cases[] = {
      {"", Normalize::off()},
      {" \n\t\u3000", Normalize::off()},
      {"", Normalize{Rules::defaults(), Lang::En}},
      {"\U0001F600 \u2600 \u200D", Normalize{Rules::defaults(), Lang::En}},
      {"\"\"", Normalize{Rules::none(), Lang::De}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = plan::chunks(tok, c.in, c.normalize, 50, rate);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), Error::Kind::InvalidArgument);
    EXPECT_EQ(got.error().to_string(), "nothing to synthesize: the text is empty");
  }
}

TEST(Chunks, TokenizerFailureBecomesTensorError) {
  CharTokenizer tok;
  tok.fail_on = "boom";
  // The message quotes the prepared text "It went boom.", not the input.
  auto got = plan::chunks(tok, "it went boom", Normalize::off(), 50, rate);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Error::Kind::Tensor);
  EXPECT_EQ(got.error().to_string(), "cannot encode \"It went boom.\"");
}

// The case names give the cut preferences: a sentence end over a clause end over balance, ties to
// the earlier cut, closing quotes and brackets staying with their full stop, and never a cut after
// the last word.
TEST(FitWithWordLimit, CutsAtTheBestWord) {
  WordTokenizer tok;  // one token per word
  struct {
    std::string name;
    std::vector<std::string_view> in;
    std::size_t max_tokens;
    std::vector<std::string> want;
  } cases[] = {
      {"exactly the limit stays", {"a b c d"}, 4, {"a b c d"}},
      {"one over is cut; a tie takes the earlier cut", {"a b c d e"}, 4, {"a b", "c d e"}},
      {"sentence end beats balance", {"a b. c d e f"}, 4, {"a b.", "c d e f"}},
      {"question and exclamation marks", {"a b? c d! e f g"}, 4, {"a b? c d!", "e f g"}},
      {"full stop inside a closing quote", {"a b.\" c d e f"}, 4, {"a b.\"", "c d e f"}},
      {"full stop inside a bracket", {"a b.) c d e f"}, 4, {"a b.)", "c d e f"}},
      {"full stop inside typographic quotes", {"a b.\u2019\u201D\u00BB c d e f"}, 4,
       {"a b.\u2019\u201D\u00BB", "c d e f"}},
      {"clause end when there is no sentence end", {"a, b c d e f"}, 4, {"a,", "b c", "d e f"}},
      {"sentence end beats clause end", {"a, b c. d e f"}, 4, {"a, b c.", "d e f"}},
      {"semicolon and colon", {"a b c; d: e f g h"}, 4, {"a b c; d:", "e f g h"}},
      {"sentence end too close to the edge", {"a. b c d e f g h i"}, 8, {"a. b c d", "e f g h i"}},
      {"never after the last word", {"a b c d e."}, 4, {"a b", "c d e."}},
      {"white space runs collapse", {"a  b\tc\nd e"}, 4, {"a b", "c d e"}},
      {"order is kept across chunks", {"a b c d e", "x y", "p q r s t u"}, 4,
       {"a b", "c d e", "x y", "p q r", "s t u"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> in;
    for (auto t : c.in) in.push_back(*Chunk::make(std::string(t), tok, rate));
    // Passing max_tokens as the word limit too means no single word is let through above the
    // limit.
    auto got = plan::fit_with_word_limit(std::move(in), c.max_tokens, c.max_tokens, tok, rate);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(texts(*got), c.want);
    expect_consistent(tok, *got);
  }
}

// "abcdefghij" prepares to 11 tokens against limit 4. Halving gives "abcde" and "fghij" at 6
// tokens each, and halving again, with the extra character on the right, gives "ab" (3 tokens as
// "Ab.") and "cde" (4).
TEST(FitWithWordLimit, HalvesLongWordsByCharacters) {
  CharTokenizer tok;  // one token per character
  struct {
    std::string name;
    std::string_view in;
    std::size_t max_tokens, word_limit;
    std::vector<std::string> want;
  } cases[] = {
      {"halves until each fits", "abcdefghij", 4, 4, {"ab", "cde", "fg", "hij"}},
      {"odd count puts the extra character right", "abcde", 5, 5, {"ab", "cde"}},
      {"word limit keeps a word whole", "abcdefghij", 4, 11, {"abcdefghij"}},
      {"surrounding white space is trimmed first", "  abcde \n", 5, 5, {"ab", "cde"}},
      {"characters, not bytes", "\u00E9\u00E9\u00E9\u00E9\u00E9", 2, 2,
       {"\u00E9", "\u00E9", "\u00E9", "\u00E9", "\u00E9"}},
      {"one character cannot be cut", "ab", 1, 1, {"a", "b"}},
  };
  // With word limit 11, the prepared 11 tokens pass whole although max_tokens is 4. "ab" at limit
  // 1 stops at single characters even though each prepares to 2 tokens.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = plan::fit_with_word_limit(make_chunks(tok, {c.in}), c.max_tokens, c.word_limit, tok, rate);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(texts(*got), c.want);
    expect_consistent(tok, *got);
  }
}

TEST(FitWithWordLimit, WordLimitAppliesToSingleWordsOnly) {
  CharTokenizer tok;
  // 229 letters plus the full stop make 230 tokens: over max_tokens 200 but under the word limit
  // 256, so the word stays whole.
  std::string word(229, 'a');  // prepared: 230 tokens
  auto one = plan::fit_with_word_limit(make_chunks(tok, {word}), 200, 256, tok, rate);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(texts(*one), std::vector<std::string>{word});
  EXPECT_EQ(one->front().tokens.size(), 230u);

  // 23 * 9 letters, 22 spaces and the full stop also make 230 tokens, yet because there are
  // several words the text is cut into two chunks within 200.
  std::string words;  // 23 words of 9 letters: 230 tokens prepared
  for (int i = 0; i < 23; ++i) words += (i ? " " : "") + std::string(9, static_cast<char>('a' + i));
  auto many = plan::fit_with_word_limit(make_chunks(tok, {words}), 200, 256, tok, rate);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->size(), 2u);
  for (const auto& c : *many) EXPECT_LE(c.tokens.size(), 200u);
}

// Records every text it encodes (one token per character).
class RecordingTokenizer final : public vtts::Tokenizer {
 public:
  // Mutable so that the const encode can append each text it is given.
  mutable std::vector<std::string> encoded;
  std::expected<std::vector<uint32_t>, tensor::Error> encode(std::string_view text) const override {
    encoded.emplace_back(text);
    return inner_.encode(text);
  }
  std::expected<std::string, tensor::Error> decode(std::span<const uint32_t> ids) const override {
    return inner_.decode(ids);
  }

 private:
  CharTokenizer inner_;
};

TEST(FitWithWordLimit, CountsEachWordOnceHoweverOftenItIsCut) {
  RecordingTokenizer tok;
  std::string text;
  // Words w0 to w63. With limit 4 each must end up alone, and since 64 = 2^6 the halving runs six
  // levels deep.
  for (int i = 0; i < 64; ++i) text += (i ? " w" : "w") + std::to_string(i);
  auto in = make_chunks(tok, {text});
  // Drops the encodes made by make_chunks so that only fit's calls are counted.
  tok.encoded.clear();
  auto got = plan::fit(std::move(in), 4, tok, rate);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 64u);  // "W12." is 4 tokens: one word per chunk
  std::size_t word_encodes = 0;
  // Prepared chunk texts contain a full stop and multi-word ones also contain a space, so only
  // bare-word encodings are counted here.
  for (const auto& t : tok.encoded) word_encodes += t.find_first_of(" .") == std::string::npos;
  EXPECT_EQ(word_encodes, 64u) << "six levels of cuts, one encoding per word";
}

TEST(FitWithWordLimit, TokenizerFailureWhileCountingWords) {
  CharTokenizer tok;
  tok.fail_on = "boom";
  // Ten dummy tokens put the chunk over the limit of 4, so fit must encode its words and runs into
  // "boom".
  std::vector<Chunk> in{Chunk{"a boom c", std::vector<uint32_t>(10, 1), 3, 0}};
  auto got = plan::fit(std::move(in), 4, tok, rate);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Error::Kind::Tensor);
  EXPECT_EQ(got.error().to_string(), "cannot encode \"boom\"");
}

TEST(FitOrError, ReturnsFittingChunksUnchangedInOrder) {
  CharTokenizer tok;
  // Limit 1 makes every sentence its own chunk; fit_or_error at 200 must then return them
  // untouched.
  auto planned = plan::chunks(tok, "one. two three. four five six.", Normalize::off(), 1, rate);
  ASSERT_TRUE(planned.has_value());
  auto before = *planned;
  auto got = plan::fit_or_error(std::move(*planned), 200, tok, rate);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ((*got)[i].text, before[i].text);
    EXPECT_EQ((*got)[i].tokens, before[i].tokens);
    EXPECT_EQ((*got)[i].frame_budget, before[i].frame_budget);
  }
}

TEST(FitOrError, NamesTheChunkThatCannotFit) {
  CharTokenizer tok;
  // "ab" cut into "a" and "b" still prepares to 2 tokens per piece, so fit_or_error fails where
  // fit below returns the pieces.
  auto got = plan::fit_or_error(make_chunks(tok, {"ab"}), 1, tok, rate);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Error::Kind::InvalidArgument);
  EXPECT_EQ(got.error().to_string(),
            "a text chunk is 2 tokens and cannot fit the 1-token limit; shorten or split it");
  // fit leaves the decision to its caller.
  auto kept = plan::fit(make_chunks(tok, {"ab"}), 1, tok, rate);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(texts(*kept), (std::vector<std::string>{"a", "b"}));
}

TEST(Plan, LongTextsAndWordsFitInBoundedDepth) {
  CharTokenizer tok;
  // A 200 kB word, and 200 kB of words without sentence ends.
  std::string word(200'000, 'x');
  std::string words;
  for (int i = 0; i < 40'000; ++i) words += "word ";
  // Counting letters before and after checks that cutting neither drops nor repeats text; white
  // space and added punctuation are left out of the count.
  for (const std::string* text : {&word, &words}) {
    auto planned = plan::chunks(tok, *text, Normalize::off(), 50, rate);
    ASSERT_TRUE(planned.has_value());
    auto fitted = plan::fit_or_error(std::move(*planned), 200, tok, rate);
    ASSERT_TRUE(fitted.has_value()) << fitted.error().to_string();
    std::size_t letters = 0;
    for (const auto& c : *fitted) {
      ASSERT_LE(c.tokens.size(), 200u);
      for (char ch : c.text) letters += std::isalpha(static_cast<unsigned char>(ch)) != 0;
    }
    std::size_t want = 0;
    for (char ch : *text) want += std::isalpha(static_cast<unsigned char>(ch)) != 0;
    EXPECT_EQ(letters, want) << "every letter lands in exactly one chunk";
  }
}

// Four threads plan with one shared tokenizer and must match the single-threaded plan; a failed
// plan leaves an empty vector, which then fails the comparison.
TEST(Plan, SharedTokenizerFromSeveralThreads) {
  CharTokenizer tok;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Sentence number " + std::to_string(i) + " is here, and it goes on. ";
  auto plan_once = [&] {
    auto planned = plan::chunks(tok, text, Normalize{Rules::defaults(), Lang::En}, 30, rate);
    return plan::fit_or_error(std::move(*planned), 40, tok, rate);
  };
  auto want = plan_once();
  ASSERT_TRUE(want.has_value());
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&] {
      auto r = plan_once();
      if (r) g = texts(*r);
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, texts(*want));
}

}  // namespace
