// Crafted bad tokenizer.json documents and hostile inputs: each is a clear
// error naming the culprit, or the documented result, never a crash.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "tokenizers/tokenizer.hpp"

namespace tokenizers {
namespace {

// A minimal valid WordLevel model with <unk> at id 0, used as the working model behind cases that
// break some other part of the document.
constexpr std::string_view kWordLevel =
    R"({"type": "WordLevel", "vocab": {"<unk>": 0, "a": 1, "b": 2}, "unk_token": "<unk>"})";

// Wraps a model in a tokenizer document. extra is spliced in before the model member, so it must
// end in a comma and space, as every caller's literal does.
std::string with_model(std::string_view model, std::string_view extra = "") {
  return std::string("{") + std::string(extra) + "\"model\": " + std::string(model) + "}";
}

TEST(Load, RefusesBadDocumentsNamingTheCulprit) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string_view message_part;
  } cases[] = {
      {"malformed", "{", "invalid tokenizer.json"},
      {"truncated", with_model(kWordLevel).substr(0, 40), "invalid tokenizer.json"},
      {"not an object", "\"text\"", "must be a JSON object"},
      {"no model", R"({"normalizer": null})", "has no model"},
      {"unknown version", with_model(kWordLevel, R"("version": "2.0", )"), "version \"2.0\""},
      {"unknown model type", with_model(R"({"type": "Magic"})"), "unknown model type \"Magic\"; accepted: BPE, Unigram"},
      {"unknown normalizer", with_model(kWordLevel, R"("normalizer": {"type": "Shout"}, )"),
       "unknown normalizer type \"Shout\"; accepted: BertNormalizer"},
      {"unknown pre-tokenizer", with_model(kWordLevel, R"("pre_tokenizer": {"type": "Chop"}, )"),
       "unknown pre-tokenizer type \"Chop\"; accepted: BertPreTokenizer"},
      {"unknown decoder", with_model(kWordLevel, R"("decoder": {"type": "CTC"}, )"), "unknown decoder type \"CTC\""},
      {"unknown post-processor", with_model(kWordLevel, R"("post_processor": {"type": "Glue"}, )"),
       "unknown post-processor type \"Glue\"; accepted: BertProcessing"},
      {"untagged normalizer", with_model(kWordLevel, R"("normalizer": {"lowercase": true}, )"),
       "normalizer has no \"type\" member"},
      {"merge of a missing token",
       with_model(R"({"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a c"]})"),
       "names \"c\", which is not in the vocabulary"},
      {"merge making a missing token",
       with_model(R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": [["a", "b"]]})"), "makes \"ab\""},
      {"merge line without a space", with_model(R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["ab"]})"),
       "BPE merge 1"},
      {"negative id", with_model(R"({"type": "WordLevel", "vocab": {"a": -1}, "unk_token": "a"})"),
       "entry \"a\""},
      {"unk_id past the vocabulary", with_model(R"({"type": "Unigram", "unk_id": 3, "vocab": [["a", -1.0]]})"),
       "unk_id 3 is past the 1-piece vocabulary"},
      {"unigram entry not a pair", with_model(R"({"type": "Unigram", "vocab": [["a"]]})"), "[piece, score]"},
      {"bad base64", with_model(kWordLevel, R"("normalizer": {"type": "Precompiled", "precompiled_charsmap": "@@@@"}, )"),
       "not valid base64"},
      {"truncated charsmap",
       with_model(kWordLevel, R"("normalizer": {"type": "Precompiled", "precompiled_charsmap": "ECcAAAAA"}, )"),
       "truncated"},
      {"regex that does not compile",
       with_model(kWordLevel, R"("pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(a"}, "behavior": "Isolated"}, )"),
       "\"(a\" does not compile"},
      {"unknown split behaviour",
       with_model(kWordLevel, R"("pre_tokenizer": {"type": "Split", "pattern": {"String": "a"}, "behavior": "Kept"}, )"),
       "behavior \"Kept\" is unknown"},
      {"two-char replacement",
       with_model(kWordLevel, R"("pre_tokenizer": {"type": "Metaspace", "replacement": "__"}, )"),
       "exactly one character"},
      {"wrong member type", with_model(kWordLevel, R"("normalizer": {"type": "Strip", "strip_left": "yes"}, )"),
       "\"strip_left\" must be true or false"},
      {"padding strategy", with_model(kWordLevel, R"("padding": {"strategy": "Longest"}, )"), "padding strategy"},
  };
  // Every case must fail to load, and its message must contain the expected fragment; SCOPED_TRACE
  // names the case that went wrong.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Tokenizer::from_json(c.json);
    // ASSERT returns from the whole test, so a document that loads by mistake also stops the later
    // cases from being checked.
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().message().find(c.message_part), std::string::npos) << t.error().message();
  }
}

TEST(Load, RepeatedKeyKeepsItsLastValue) {
  // Both sides of the parser's switch from scanning to a hash index (objects
  // past 16 keys).
  for (int size : {3, 40}) {
    SCOPED_TRACE(size);
    std::string vocab = R"({"<unk>": 0)";
    // Builds <unk> plus t1 to t(size-1), each with id i, then repeats t1 with id size. For size 3
    // this gives {"<unk>": 0, "t1": 1, "t2": 2, "t1": 3}.
    for (int i = 1; i < size; ++i) vocab += fmt::format(R"(, "t{}": {})", i, i);
    vocab += fmt::format(R"(, "t1": {}}})", size);
    auto t = Tokenizer::from_json(
        with_model(fmt::format(R"({{"type": "WordLevel", "vocab": {}, "unk_token": "<unk>"}})", vocab)));
    ASSERT_TRUE(t) << t.error().message();
    // The repeated key keeps its first slot but takes the last value. So t1 maps to size, the
    // vocabulary still has size entries, and id 1 names no token.
    EXPECT_EQ(t->token_to_id("t1"), static_cast<uint32_t>(size));
    EXPECT_EQ(t->vocab_size(false), static_cast<std::size_t>(size));
    EXPECT_EQ(t->id_to_token(1), std::nullopt);
  }
}

TEST(Load, OlderFilesWithoutModelTagAreRecognised) {
  // The model object has no type member; vocab plus merges must be enough for it to load, and
  // merging a with b gives id 2 for "ab".
  auto t = Tokenizer::from_json(with_model(R"({"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]})"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->encode("ab").value(), (std::vector<uint32_t>{2}));
}

TEST(Decode, IdsPastTheVocabularyAreLeftOut) {
  auto t = Tokenizer::from_json(with_model(kWordLevel));
  ASSERT_TRUE(t);
  // 3 is one past the last id and 4,294,967,295 is the largest uint32_t; both are dropped, leaving
  // "a b".
  std::vector<uint32_t> ids = {1, 3, 4'294'967'295u, 2};
  EXPECT_EQ(t->decode(ids).value(), "a b");
  // When every id is dropped, the result is an empty string, not an error.
  EXPECT_EQ(t->decode(std::vector<uint32_t>{99}).value(), "");
}

TEST(Encode, InvalidUtf8ReadsAsReplacementChars) {
  auto t = Tokenizer::from_json(with_model(kWordLevel, R"("pre_tokenizer": {"type": "WhitespaceSplit"}, )"));
  ASSERT_TRUE(t);
  // The bytes \xff and \xfe must each encode exactly as U+FFFD (EF BF BD), so both strings give
  // the same ids.
  EXPECT_EQ(t->encode("a \xff\xfe b").value(), t->encode("a \xEF\xBF\xBD\xEF\xBF\xBD b").value());
}

TEST(Encode, UnknownCharWithoutUnkIdIsAnError) {
  // The Unigram vocabulary gives a and b ids 0 and 1 by position, and it has no unk_id.
  auto t = Tokenizer::from_json(with_model(R"({"type": "Unigram", "vocab": [["a", -1.0], ["b", -2.0]]})"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->encode("ab").value(), (std::vector<uint32_t>{0, 1}));
  // c is in no piece and there is no unk_id to fall back on, so encoding fails with a message that
  // names unk_id.
  auto failed = t->encode("abc");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("unk_id"), std::string::npos);
}

TEST(Encode, HostileCharsmapNeverReadsPastItsTrie) {
  // Trie of 4 units whose offsets and values point far past the blob.
  std::string blob = std::string("\x10\x00\x00\x00", 4) + std::string("\xff\xff\xff\xff", 4) +
                     std::string("\x61\x01\xff\xff", 4) + std::string("\xff\xff\xff\x7f", 4) +
                     std::string("\x00\x00\x00\x00", 4) + "x";
  constexpr std::string_view abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Three bytes become four chars, with '=' padding a final group of one or two bytes. The 21-byte
  // blob makes seven full groups, so it needs no padding.
  for (std::size_t i = 0; i < blob.size(); i += 3) {
    uint32_t n = uint32_t(static_cast<unsigned char>(blob[i])) << 16;
    if (i + 1 < blob.size()) n |= uint32_t(static_cast<unsigned char>(blob[i + 1])) << 8;
    if (i + 2 < blob.size()) n |= uint32_t(static_cast<unsigned char>(blob[i + 2]));
    b64 += abc[(n >> 18) & 63];
    b64 += abc[(n >> 12) & 63];
    b64 += i + 1 < blob.size() ? abc[(n >> 6) & 63] : '=';
    b64 += i + 2 < blob.size() ? abc[n & 63] : '=';
  }
  auto t = Tokenizer::from_json(with_model(
      kWordLevel, R"("normalizer": {"type": "Precompiled", "precompiled_charsmap": ")" + b64 + R"("}, )"));
  // The document must load despite the bogus trie; the test requires only that each encode returns
  // a value.
  ASSERT_TRUE(t) << t.error().message();
  // The inputs include empty text, a two-byte char and a four-byte char, so lookups run at several
  // UTF-8 lengths.
  for (std::string_view text : {"a", "ab", "\xc3\xa9", "", "a b \xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(t->encode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tokenizers
