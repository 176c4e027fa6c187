/*
 * Table tests for prepare_text_prompt's surface form and extra-frame count. They also cover how
 * split_into_best_sentences cuts at runs of sentence-end tokens, packs sentences under a token
 * limit and passes tokenizer failures on. The splitting tests use CharTokenizer with texts built
 * by sentence(), so the token counts are known in advance.
 */
#include "tts_model/text_prompt.hpp"

#include <gtest/gtest.h>

#include "testing/fake_tokenizers.hpp"

namespace {

using vtts::testing::CharTokenizer;
using vtts::tts_model::prepare_text_prompt;
using vtts::tts_model::split_into_best_sentences;

TEST(PrepareTextPrompt, SurfaceFormAndExtraFrames) {
  struct {
    std::string_view in, want;
    std::size_t extra_frames;
  } cases[] = {
      {"", "", 3},
      {" \t\n\u00A0", "", 3},
      {"hello world", "Hello world.", 3},
      {"one two three four", "One two three four.", 3},
      {"one two three four five", "One two three four five.", 1},
      {"  hello \t World  ", "Hello World.", 3},
      {"a\r\nb\n\nc\rd", "A b c d.", 3},
      {"x\u00A0\u2003y", "X y.", 3},
      {"what?", "What?", 3},
      {"wow!", "Wow!", 3},
      {"(see this)", "(see this)", 3},
      {"he said \"hi\"", "He said \"hi\"", 3},
      {"it is \u00ABfine\u00BB", "It is \u00ABfine\u00BB", 3},
      {"version 2", "Version 2.", 3},
      {"123", "123.", 3},
      {"\u00DFtra\u00DFe", "SStra\u00DFe.", 3},
      {"\u00E9lan", "\u00C9lan.", 3},
      {"\u03C9", "\u03A9.", 3},
      {"\u4E2D\u6587", "\u4E2D\u6587.", 3},
      {"smile \U0001F600", "Smile \U0001F600", 3},
      {"\xff" "abc", "\uFFFD" "abc.", 3},
  };
  // Four words keep 3 extra frames and five give 1; an empty result returns before the count is
  // set and keeps the default 3. A full stop follows only a final letter or digit, so marks,
  // brackets, quotes and the emoji end as given. The sharp s uppercases to "SS", and the invalid
  // byte becomes U+FFFD, which stays unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = prepare_text_prompt(c.in);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.extra_frames, c.extra_frames);
  }
}

// Sentences of exactly n tokens for CharTokenizer once prepared: the first
// starts capitalised; later ones include the space token in front of them.
std::string sentence(std::size_t tokens, char letter, bool first) {
  // A later sentence counts its leading space as a token, so 15 tokens means 13 letters, the space
  // and the full stop.
  std::size_t body = tokens - 1 - (first ? 0 : 1);  // minus the full stop and the space
  std::string s(body, letter);
  // ASCII upper case, so the first sentence already has the form prepare_text_prompt gives it.
  if (first) s[0] = static_cast<char>(letter - 32);
  return s + ".";
}

TEST(SplitIntoBestSentences, PacksWholeSentencesUpToTheLimit) {
  CharTokenizer tok;
  // The sentences have 30, 15 and 10 tokens. With limit 50, 30 + 15 = 45 fits, but adding 10 makes
  // 55, so s3 starts a new piece; a limit of 55 fits all three and 54 does not.
  std::string s1 = sentence(30, 'a', true), s2 = sentence(15, 'b', false), s3 = sentence(10, 'c', false);
  struct {
    std::string name, text;
    std::size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"30+15 then 10", s1 + " " + s2 + " " + s3, 50, {s1 + " " + s2, s3}},
      {"exactly at the limit", s1 + " " + s2 + " " + s3, 55, {s1 + " " + s2 + " " + s3}},
      {"one over the limit", s1 + " " + s2 + " " + s3, 54, {s1 + " " + s2, s3}},
      {"a long sentence stays whole", std::string(79, 'x'), 50, {"X" + std::string(78, 'x') + "."}},
      {"run of marks stays with its sentence", "wait...?! no. ok", 1, {"Wait...?!", "no.", "ok."}},
      {"leading marks form a sentence", "?? yes", 1, {"??", "yes."}},
      {"empty", "", 50, {}},
      {"white space only", " \n\t ", 50, {}},
  };
  // 79 x's prepare to 80 tokens, one sentence kept whole although over the limit. With limit 1,
  // every sentence is its own piece and "...?!" stays with "wait".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = split_into_best_sentences(tok, c.text, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SplitIntoBestSentences, DefaultLimitIsFifty) {
  CharTokenizer tok;
  std::string s1 = sentence(30, 'a', true), s2 = sentence(20, 'b', false), s3 = sentence(3, 'c', false);
  auto got = split_into_best_sentences(tok, s1 + " " + s2 + " " + s3);
  ASSERT_TRUE(got.has_value());
  // 30 + 20 = 50 is not above the default limit, so those two share a piece; adding 3 would make
  // 53.
  EXPECT_EQ(*got, (std::vector<std::string>{s1 + " " + s2, s3}));
}

TEST(SplitIntoBestSentences, PassesTokenizerErrorsOn) {
  CharTokenizer fails_text;
  fails_text.fail_on = "boom";
  auto e1 = split_into_best_sentences(fails_text, "it goes boom", 50);
  ASSERT_FALSE(e1.has_value());
  // The message quotes the prepared text, so the tokenizer receives the text after
  // prepare_text_prompt.
  EXPECT_EQ(e1.error().to_string(), "cannot encode \"It goes boom.\"");

  CharTokenizer fails_marks;
  fails_marks.fail_on = "...";
  // Failing to encode the sentence-end marks fails the whole split, even for a text that contains
  // none of them.
  EXPECT_FALSE(split_into_best_sentences(fails_marks, "fine", 50).has_value());

  CharTokenizer fails_decode;
  fails_decode.fail_decode = true;
  auto e3 = split_into_best_sentences(fails_decode, "fine", 50);
  ASSERT_FALSE(e3.has_value());
  EXPECT_EQ(e3.error().to_string(), "cannot decode");
}

}  // namespace
