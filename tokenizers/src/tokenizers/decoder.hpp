#pragma once
// Decoders: turn the token strings of a list of ids back into text (undo the
// ▁ marker, byte tokens, byte-level chars, continuation prefixes...). Each one
// maps a list of token strings to a new list; the text is their concatenation.
// Built from tagged config by make_decoder; immutable once built.
#include <memory>
#include <string>
#include <vector>

#include "tokenizers/detail/json_fwd.hpp"

namespace tokenizers {

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
  virtual detail::Json to_json() const = 0;
};

std::unique_ptr<const Decoder> make_decoder(const detail::Json& config);

}  // namespace tokenizers
