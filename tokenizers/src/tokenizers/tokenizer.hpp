#pragma once
// A tokenizer read from a Hugging Face `tokenizer.json` document. Encoding and
// decoding follow the reference library exactly: normaliser, pre-tokeniser,
// model and decoder as the file names them, with its added tokens, truncation
// and padding. A loaded Tokenizer is immutable; copies share it and every
// operation may run on several threads at once.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/error.hpp"

namespace tokenizers {

class Tokenizer {
 public:
  // Parses a tokenizer.json document. Unknown component types are refused with
  // an error that names the type and lists the accepted ones.
  [[nodiscard]] static std::expected<Tokenizer, Error> from_json(std::string_view json);

  // Ids of `text` as one sequence without special tokens: the post-processor is
  // not applied; truncation and padding from the file are.
  [[nodiscard]] std::expected<std::vector<uint32_t>, Error> encode(std::string_view text) const;

  // Text of `ids` through the file's decoder (tokens joined by " " when it has
  // none). Ids with no token are left out, and so are special tokens when
  // `skip_special_tokens` is set.
  [[nodiscard]] std::expected<std::string, Error> decode(std::span<const uint32_t> ids,
                                                         bool skip_special_tokens = true) const;

  // Token string of `id` (added tokens first, then the model's vocabulary).
  [[nodiscard]] std::optional<std::string> id_to_token(uint32_t id) const;
  [[nodiscard]] std::optional<uint32_t> token_to_id(std::string_view token) const;
  // Size of the model's vocabulary, plus the added tokens when asked.
  [[nodiscard]] std::size_t vocab_size(bool with_added_tokens = true) const;

  // The tokenizer as a tokenizer.json document; parsing it gives an equal tokenizer.
  [[nodiscard]] std::string to_json(bool pretty = false) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tokenizers
