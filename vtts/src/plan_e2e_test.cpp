// Planning through the real tokenizer: a small SentencePiece-style Unigram
// tokenizer.json (tokenizers/testdata/unigram.json, see its README) and
// normalisation in each language.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "plan.hpp"
#include "tok.hpp"
#include "tts_model/text_prompt.hpp"

namespace {

using vtts::plan::Chunk;
using vtts::preprocess::Lang;
using vtts::preprocess::Normalize;
using vtts::preprocess::rewrite::Rules;
namespace plan = vtts::plan;

// Function-static, so the tokenizer file is parsed once for all tests here; an open failure is
// reported as a test failure carrying the tokenizer's error.
const vtts::tok::Tok& unigram() {
  static const auto tok = vtts::tok::Tok::open(std::filesystem::path(VTTS_SOURCE_DIR) / "tokenizers" /
                                               "testdata" / "unigram.json");
  if (!tok) ADD_FAILURE() << tok.error().to_string();
  return *tok;
}

// Expected values for one Chunk, in the order show prints them.
struct WantChunk {
  std::string text;
  std::vector<uint32_t> tokens;
  std::size_t extra_frames, frame_budget;
};

// Prints a chunk list in the form of the table below, to read a failure at a glance.
std::string show(const std::vector<Chunk>& chunks) {
  // The output has the brace layout of the cases table, so a printed failure can be compared with,
  // or pasted over, the expectation; fmt's doubled braces produce literal ones.
  std::string out;
  for (const auto& c : chunks)
    out += fmt::format("  {{\"{}\", {{{}}}, {}, {}}},\n", c.text, fmt::join(c.tokens, ", "), c.extra_frames,
                       c.frame_budget);
  return out;
}

TEST(PlanEndToEnd, MultilingualTextsThroughTheUnigramTokenizer) {
  const auto& tok = unigram();
  struct {
    std::string_view in;
    Normalize normalize;
    std::size_t max_tokens;
    std::vector<WantChunk> want;
  } cases[] = {
      {"Hello world. This is a test of the planner!", Normalize{Rules::defaults(), Lang::En}, 50,
       {{"Hello world. This is a test of the planner!",
         {408, 342, 274, 268, 296, 268, 284, 470, 260, 292, 289, 270, 261, 259, 270,
          261, 267, 259, 324, 439, 499, 319, 269, 301, 274, 303, 264, 299, 332},
         1, 146}}},
      {"\u00AB Bonjour \u00BB, dit-il\u2026 \u00C7a va ? Tr\u00E8s bien.", Normalize{Rules::defaults(), Lang::Fr}, 50,
       {{"\" Bonjour \", dit-il. \u00C7a va ? Tr\u00E8s bien.",
         {259, 37, 401, 328, 415, 259, 37, 265, 322, 266, 333, 270, 274, 260,
          259, 198, 138, 263, 384, 263, 380, 292, 284, 400, 261, 286, 397, 260},
         1, 142}}},
      // A limit of 8 tokens keeps the two sentences apart.
      {"Die Stra\u00DFe ist lang. Gr\u00F6\u00DFer oder kleiner?", Normalize{Rules::defaults(), Lang::De}, 8,
       {{"Die Stra\u00DFe ist lang.", {345, 365, 406, 266, 367, 311, 259, 270, 439, 288, 264, 579, 260}, 3, 80},
        {"Gr\u00F6\u00DFer oder kleiner?", {447, 398, 311, 284, 499, 355, 299, 259, 315, 274, 262, 321, 299, 275}, 3,
         84}}},
      {"\u00BFD\u00F3nde est\u00E1 la estaci\u00F3n? Est\u00E1 all\u00ED.", Normalize{Rules::defaults(), Lang::Es}, 50,
       {{"\u00BFD\u00F3nde est\u00E1 la estaci\u00F3n? Est\u00E1 all\u00ED.",
         {331, 543, 487, 521, 419, 288, 538, 416, 275, 290, 439, 396, 449, 548, 260}, 1, 88}}},
      {"ele disse: ol\u00E1 \u2764\uFE0F tudo bem", Normalize{Rules::defaults(), Lang::Pt}, 50,
       {{"Ele disse, ol\u00E1 amo tudo bem.",
         {350, 262, 322, 261, 533, 265, 499, 274, 396, 267, 297, 259, 266, 273, 355, 268, 374, 320, 260}, 1, 105}}},
      // Off: the stars stay and go to the tokenizer's byte fallback.
      {"  keep \u2605\u2605 as   written  ", Normalize::off(), 50,
       {{"Keep \u2605\u2605 as written.",
         {334, 262, 262, 353, 259, 229, 155, 136, 229, 155, 136, 267, 261, 296, 284, 372, 266, 276, 260}, 3, 105}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = plan::chunks(tok, c.in, c.normalize, c.max_tokens, 12.5);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // Stops the case on a count mismatch, before want is indexed past its end.
    ASSERT_EQ(got->size(), c.want.size()) << show(*got);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const auto& g = (*got)[i];
      const auto& w = c.want[i];
      EXPECT_EQ(g.text, w.text) << show(*got);
      EXPECT_EQ(g.tokens, w.tokens) << show(*got);
      EXPECT_EQ(g.extra_frames, w.extra_frames);
      // The budget follows frame_budget. The first case has 29 ids: 29 / 3 + 2 ≈ 11.67, times 12.5
      // ≈ 145.8, which rounds up to 146.
      EXPECT_EQ(g.frame_budget, w.frame_budget);
      // The ids read back as the prepared prompt.
      auto decoded = tok.decode(g.tokens);
      ASSERT_TRUE(decoded.has_value());
      // The ids encode the prepared prompt, not the planned text, so decoding is compared with
      // prepare_text_prompt of the chunk's text.
      EXPECT_EQ(*decoded, vtts::tts_model::prepare_text_prompt(g.text).text);
    }
  }
}

TEST(PlanEndToEnd, FittingCutsLongSentencesAtWords) {
  const auto& tok = unigram();
  const std::string text =
      "This sentence is rather long, so the planner has to cut it into pieces that fit; "
      "it prefers the comma and the semicolon over an arbitrary word, and keeps the order";
  auto planned = plan::chunks(tok, text, Normalize{Rules::defaults(), Lang::En}, 50, 12.5);
  ASSERT_TRUE(planned.has_value());
  // At 50 tokens the whole sentence stays one chunk, so every cut below comes from fitting to 24.
  ASSERT_EQ(planned->size(), 1u);
  auto fitted = plan::fit_or_error(std::move(*planned), 24, tok, 12.5);
  ASSERT_TRUE(fitted.has_value()) << fitted.error().to_string();
  std::string joined;
  for (const auto& c : *fitted) {
    EXPECT_LE(c.tokens.size(), 24u) << show(*fitted);
    // Each piece is re-encoded from its own prepared prompt, so its ids must equal a fresh
    // encoding rather than a slice of the parent's.
    EXPECT_EQ(c.tokens, *tok.encode(vtts::tts_model::prepare_text_prompt(c.text).text));
    joined += (joined.empty() ? "" : " ") + c.text;
  }
  EXPECT_GT(fitted->size(), 1u);
  // The semicolon reads as a comma after normalisation; the cuts fall between words, in order.
  EXPECT_EQ(joined,
            "This sentence is rather long, so the planner has to cut it into pieces that fit, "
            "it prefers the comma and the semicolon over an arbitrary word, and keeps the order.");
  // The first piece ends at a comma: a clause end is chosen before an arbitrary word.
  EXPECT_EQ(fitted->front().text.back(), ',') << show(*fitted);
}

}  // namespace
