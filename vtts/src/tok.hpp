#pragma once
// The engine's tokenizer: a thin wrapper around a tokenizer.json tokenizer of
// the tokenizers library. Created once, never changed; encode and decode may
// run on several threads at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.hpp"
#include "tokenizers/tokenizer.hpp"
#include "tokenizer.hpp"

namespace vtts::tok {

class Tok final : public vtts::Tokenizer {
 public:
  // Reads and parses the tokenizer.json at `path`. A read, UTF-8 or parse
  // failure is held opaquely inside a path wrapper that names the file.
  [[nodiscard]] static std::expected<Tok, tensor::Error> open(const std::filesystem::path& path);
  // Parses a tokenizer.json document held in memory (no path, no trace event).
  [[nodiscard]] static std::expected<Tok, tensor::Error> from_bytes(std::string_view bytes);

  [[nodiscard]] std::expected<std::vector<uint32_t>, tensor::Error> encode(
      std::string_view text) const override;
  [[nodiscard]] std::expected<std::string, tensor::Error> decode(
      std::span<const uint32_t> ids) const override;

  const tokenizers::Tokenizer& tokenizer() const noexcept { return tokenizer_; }

 private:
  explicit Tok(tokenizers::Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}
  tokenizers::Tokenizer tokenizer_;
};

}  // namespace vtts::tok
