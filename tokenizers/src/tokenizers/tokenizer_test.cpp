// The engine against tables made once by the reference library (see
// tokenizers/testdata/README.md): every family encodes and decodes exactly as
// the reference does.
#include "tokenizers/tokenizer.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tokenizers {
namespace {

// Reads a whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string testdata(std::string_view name) {
  return std::string(VTTS_SOURCE_DIR) + "/tokenizers/testdata/" + std::string(name);
}

// Records a non-fatal failure, then value() throws on the error, so the test ends there.
Tokenizer load(std::string_view name) {
  auto t = Tokenizer::from_json(read_file(testdata(name)));
  if (!t) ADD_FAILURE() << name << ": " << t.error().message();
  return std::move(t).value();
}

class Fixture : public ::testing::TestWithParam<std::string> {};

// The expected file names the tokenizer document and lists cases (text, ids, and their decode with
// default skipping). It also lists decodes (ids decoded with and without special tokens).
TEST_P(Fixture, EncodesAndDecodesAsTheReference) {
  auto expected = nlohmann::json::parse(read_file(testdata(GetParam() + ".expected.json")));
  auto tok = Tokenizer::from_json(read_file(testdata(expected["tokenizer"].get<std::string>())));
  ASSERT_TRUE(tok) << tok.error().message();
  for (const auto& c : expected["cases"]) {
    std::string text = c["text"];
    SCOPED_TRACE(text);
    auto ids = tok->encode(text);
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, c["ids"].get<std::vector<uint32_t>>());
    // Decodes the reference ids, not the ones just encoded, so the decode check still means
    // something when encoding mismatches.
    auto decoded = tok->decode(c["ids"].get<std::vector<uint32_t>>());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c["decoded"].get<std::string>());
  }
  for (const auto& d : expected["decodes"]) {
    auto ids = d["ids"].get<std::vector<uint32_t>>();
    SCOPED_TRACE(d["ids"].dump());
    EXPECT_EQ(tok->decode(ids, true).value(), d["text"].get<std::string>());
    EXPECT_EQ(tok->decode(ids, false).value(), d["with_special"].get<std::string>());
  }
}

// The second serialisation must equal the first byte for byte, and the reloaded tokenizer must
// still give the reference ids.
TEST_P(Fixture, SerialisesToJsonThatLoadsBackEqual) {
  Tokenizer tok = load(GetParam() + ".json");
  std::string once = tok.to_json();
  auto again = Tokenizer::from_json(once);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->to_json(), once);
  auto expected = nlohmann::json::parse(read_file(testdata(GetParam() + ".expected.json")));
  for (const auto& c : expected["cases"]) {
    EXPECT_EQ(again->encode(c["text"].get<std::string>()).value(), c["ids"].get<std::vector<uint32_t>>());
  }
}

TEST_P(Fixture, EncodesFromManyThreadsAlike) {
  Tokenizer tok = load(GetParam() + ".json");
  auto expected = nlohmann::json::parse(read_file(testdata(GetParam() + ".expected.json")));
  std::vector<std::pair<std::string, std::vector<uint32_t>>> cases;
  for (const auto& c : expected["cases"]) cases.emplace_back(c["text"], c["ids"].get<std::vector<uint32_t>>());
  // Each thread counts mismatches in its own slot, so no counter is written by two threads.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& [text, ids] : cases) {
          auto got = tok.encode(text);
          if (!got || *got != ids) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// Each family name selects <family>.json and <family>.expected.json.
INSTANTIATE_TEST_SUITE_P(Families, Fixture, ::testing::Values("unigram", "bpe", "bytelevel", "wordpiece"));

}  // namespace
}  // namespace tokenizers
