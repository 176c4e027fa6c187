#pragma once
// Normalisers: rewrite a piece of text before it is split (Unicode normal
// forms, lower-casing, replacements, SentencePiece's precompiled charsmap...).
// Built from tagged config by make_normalizer; immutable once built.
#include <memory>

#include "tokenizers/detail/json_fwd.hpp"
#include "tokenizers/detail/piece.hpp"

namespace tokenizers {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(detail::Piece& piece) const = 0;
  virtual detail::Json to_json() const = 0;
};

// Builds the normaliser that `config` names by its "type"; an unknown type
// fails (LoadFailure) listing the accepted ones.
std::unique_ptr<const Normalizer> make_normalizer(const detail::Json& config);

namespace detail {
std::unique_ptr<const Normalizer> make_precompiled(const Json& config);
std::unique_ptr<const Normalizer> make_bert_normalizer(const Json& config);
}  // namespace detail

}  // namespace tokenizers
