// One small model under many normaliser, pre-tokeniser, decoder, added-token,
// truncation and padding settings, against tables made once by the reference
// library (tokenizers/testdata/components.json; see the README there).
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizers/tokenizer.hpp"

namespace tokenizers {
namespace {

nlohmann::ordered_json components() {
  // The path is fixed at build time. Binary mode keeps the bytes unchanged, and a missing file
  // leaves an empty string, which parse rejects by throwing.
  std::ifstream in(std::string(VTTS_SOURCE_DIR) + "/tokenizers/testdata/components.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::ordered_json::parse(ss.str());
}

TEST(Components, EncodeAndDecodeAsTheReference) {
  auto doc = components();
  const auto& texts = doc["texts"];
  // Requiring more than 30 configs keeps an empty or cut-down data file from passing with nothing
  // checked.
  ASSERT_GT(doc["configs"].size(), 30u);
  for (const auto& c : doc["configs"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // Builds a complete tokenizer document for each config. A missing truncation or padding
    // becomes null and missing added_tokens becomes an empty array. The post-processor is always
    // null, and the model is looked up by name in the shared "models" object.
    nlohmann::ordered_json file{{"version", "1.0"},
                                {"truncation", c.value("truncation", nlohmann::ordered_json())},
                                {"padding", c.value("padding", nlohmann::ordered_json())},
                                {"added_tokens", c.value("added_tokens", nlohmann::ordered_json::array())},
                                {"normalizer", c["normalizer"]},
                                {"pre_tokenizer", c["pre_tokenizer"]},
                                {"post_processor", nullptr},
                                {"decoder", c["decoder"]},
                                {"model", doc["models"][c["model"].get<std::string>()]}};
    auto tok = Tokenizer::from_json(file.dump());
    ASSERT_TRUE(tok) << tok.error().message();
    // Cases are index-aligned with texts, so each config must have exactly one case per text.
    ASSERT_EQ(c["cases"].size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto& want = c["cases"][i];
      std::string text = texts[i];
      SCOPED_TRACE(text);
      auto ids = tok->encode(text);
      ASSERT_TRUE(ids) << ids.error().message();
      EXPECT_EQ(*ids, want["ids"].get<std::vector<uint32_t>>());
      // Decoding starts from the expected ids rather than encode's output, so a decode check still
      // means something when encoding differs.
      auto decoded = tok->decode(want["ids"].get<std::vector<uint32_t>>());
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(*decoded, want["decoded"].get<std::string>());
    }
    // Every setting serialises to JSON that loads back to the same tokenizer.
    auto again = Tokenizer::from_json(tok->to_json());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->to_json(), tok->to_json());
  }
}

}  // namespace
}  // namespace tokenizers
