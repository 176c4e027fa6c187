// Fuzzes loading and, when a document loads, encoding and decoding. The input
// is a tokenizer.json document, optionally followed by "\n\x01" and a text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizers/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view doc = input, text = "Hello, wörld! 123 😀";
  if (auto cut = input.find("\n\x01"); cut != std::string_view::npos) {
    doc = input.substr(0, cut);
    text = input.substr(cut + 2);
  }
  auto tok = tokenizers::Tokenizer::from_json(doc);
  if (!tok) return 0;
  auto ids = tok->encode(text);
  if (ids) {
    ids->push_back(0xFFFFFFFFu);
    (void)tok->decode(*ids, true);
    (void)tok->decode(*ids, false);
  }
  (void)tokenizers::Tokenizer::from_json(tok->to_json());
  return 0;
}
