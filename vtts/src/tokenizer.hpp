#pragma once
// The engine's tokenizer interface: text to token ids and back. Implementations
// are shared read-only across threads (encode and decode are const and
// re-entrant). The one implementation is vtts::tok::Tok (tok.hpp).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.hpp"

namespace vtts {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // Ids of `text` as one sequence, without special tokens.
  [[nodiscard]] virtual std::expected<std::vector<uint32_t>, tensor::Error> encode(
      std::string_view text) const = 0;
  // Text of `ids`, special and unknown ids left out.
  [[nodiscard]] virtual std::expected<std::string, tensor::Error> decode(
      std::span<const uint32_t> ids) const = 0;
};

}  // namespace vtts
