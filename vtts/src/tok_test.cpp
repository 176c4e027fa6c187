/*
 * Tests Tok against tokenizer.json fixtures and small inline documents. They cover loading from a
 * file and from bytes, the trace event open emits, encoding without special tokens, decoding that
 * drops special and unknown ids, and concurrent encoding. They also check how each failure is
 * layered: a path wrapper from open around an opaque cause.
 */
#include "tok.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/trace.hpp"
#include "error.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

using vtts::tok::Tok;
using velmur::testing::TempDir;

// Fixtures live in the source tree, located through the VTTS_SOURCE_DIR definition.
std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(VTTS_SOURCE_DIR) / "tokenizers" / "testdata" / name;
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The innermost opaque cause of a Tok failure.
const tensor::Cause* inner_cause(const tensor::Error& e) {
  // innermost goes past any path wrapper. The cause must sit in a Wrapped layer, which both opaque
  // overloads in tok.cpp produce.
  const tensor::Error& in = e.innermost();
  EXPECT_EQ(in.kind(), tensor::Error::Kind::Wrapped);
  return in.inner();
}

TEST(Tok, OpensAFileEmitsTheTraceEventAndEncodesWithoutSpecialTokens) {
  base::trace::Capture capture;
  auto tok = Tok::open(fixture("unigram.json"));
  ASSERT_TRUE(tok) << tok.error().to_string();
  auto events = capture.events("vtts::tok");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::trace::Level::Info);
  EXPECT_EQ(events[0].message, "loading Hugging Face tokenizer");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "path");
  // The trace renders the field's value in quotes, so the expected string adds them.
  EXPECT_EQ(events[0].fields[0].value, "\"" + fixture("unigram.json").string() + "\"");

  // The file's post-processor would put <s> (id 1) in front and </s> (2) behind.
  std::unique_ptr<vtts::Tokenizer> t = std::make_unique<Tok>(std::move(*tok));
  auto once = t->encode("Hello, world!");
  ASSERT_TRUE(once);
  EXPECT_EQ(*once, t->encode("Hello, world!").value());
  ASSERT_FALSE(once->empty());
  EXPECT_NE(once->front(), 1u);
  EXPECT_NE(once->back(), 2u);
  EXPECT_EQ(t->decode(*once).value(), "Hello, world!");
}

TEST(Tok, DecodeLeavesOutSpecialAndUnknownIds) {
  auto tok = Tok::from_bytes(read(fixture("unigram.json")));
  ASSERT_TRUE(tok) << tok.error().to_string();
  EXPECT_EQ(tok->decode({}).value(), "");
  std::vector<uint32_t> ids = tok->encode("Bonjour").value();
  std::vector<uint32_t> with_specials = ids;
  with_specials.insert(with_specials.begin(), 1);  // <s>
  with_specials.push_back(2);                      // </s>
  // An id far beyond any vocabulary is dropped like the special ids rather than reported as an
  // error.
  with_specials.push_back(4'000'000'000u);         // no such id
  EXPECT_EQ(tok->decode(with_specials).value(), tok->decode(ids).value());
  EXPECT_EQ(tok->decode(ids).value(), "Bonjour");
}

TEST(Tok, EncodesFromManyThreadsAtOnce) {
  auto tok = Tok::open(fixture("bytelevel.json"));
  ASSERT_TRUE(tok);
  // Accented letters, inverted punctuation and an emoji exercise the byte-level model's multibyte
  // handling.
  const std::vector<std::string> texts = {"Bonjour à tous", "Grüße aus Köln", "¿Qué tal?", "Olá, tudo bem?",
                                          "12:30 😀"};
  std::vector<std::vector<uint32_t>> want;
  for (const auto& t : texts) want.push_back(tok->encode(t).value());
  // Each thread compares against answers computed once on this thread. The counter is atomic
  // because all four threads add to it.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // 4 threads × 200 rounds × 5 texts gives 4000 concurrent encodes on one shared Tok.
      for (int round = 0; round < 200; ++round) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
          auto got = tok->encode(texts[k]);
          if (!got || *got != want[k]) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Tok, MissingFileNamesThePathAndConvertsToTensorKind) {
  // The parent directory does not exist, so reading fails with NotFound before any parsing.
  auto path = std::filesystem::temp_directory_path() / "no_such_dir_tok_test" / "tokenizer.json";
  auto tok = Tok::open(path);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().kind(), tensor::Error::Kind::WithPath);
  EXPECT_NE(tok.error().to_string().find(path.string()), std::string::npos);
  const auto* io = dynamic_cast<const tensor::IoError*>(inner_cause(tok.error()));
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->category(), tensor::IoCategory::NotFound);
  EXPECT_EQ(vtts::Error::from_tensor(tok.error()).kind(), vtts::Error::Kind::Tensor);
}

TEST(Tok, FileThatIsNotUtf8IsInvalidDataInsideThePathWrapper) {
  TempDir dir;
  // The written value is rejected by the reader, not the parser, so the category is InvalidData.
  const auto path = dir.write("tokenizer.json", "{\"model\": \"\xff\xfe\"}");
  auto tok = Tok::open(path);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().kind(), tensor::Error::Kind::WithPath);
  // The path wrapper puts the path first in the message.
  EXPECT_TRUE(tok.error().to_string().starts_with(path.string()));
  const auto* io = dynamic_cast<const tensor::IoError*>(inner_cause(tok.error()));
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->category(), tensor::IoCategory::InvalidData);
  EXPECT_EQ(vtts::Error::from_tensor(tok.error()).kind(), vtts::Error::Kind::Tensor);
}

TEST(Tok, ParseFailuresCarryTheParserMessage) {
  std::string good = read(fixture("wordpiece.json"));
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view message_part;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "invalid tokenizer.json"},
      {"unknown model", R"({"model": {"type": "Magic", "vocab": {}}})", "\"Magic\""},
      {"not an object", "[1, 2]", "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Tok::from_bytes(c.text);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), tensor::Error::Kind::Wrapped);
    EXPECT_NE(bytes.error().to_string().find(c.message_part), std::string::npos) << bytes.error().to_string();

    TempDir dir;
    const auto path = dir.write("tokenizer.json", c.text);
    auto opened = Tok::open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), tensor::Error::Kind::WithPath);
    // The file form only puts the path and ": " in front of the in-memory message, so both forms
    // carry the same inner error.
    EXPECT_EQ(opened.error().to_string(), path.string() + ": " + bytes.error().to_string());
  }
}

TEST(Tok, EncodeFailureOfTheLibraryIsWrapped) {
  // A WordLevel model whose unknown token is missing cannot encode an unknown word.
  auto tok = Tok::from_bytes(R"({"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "<unk>"},
                                 "pre_tokenizer": {"type": "Whitespace"}})");
  ASSERT_TRUE(tok) << tok.error().to_string();
  // The whitespace pre-tokenizer splits "a a" into two known words, each id 0.
  EXPECT_EQ(tok->encode("a a").value(), (std::vector<uint32_t>{0, 0}));
  auto failed = tok->encode("a b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), tensor::Error::Kind::Wrapped);
  // The failure message names the missing unknown token.
  EXPECT_NE(failed.error().to_string().find("<unk>"), std::string::npos);
}

}  // namespace
