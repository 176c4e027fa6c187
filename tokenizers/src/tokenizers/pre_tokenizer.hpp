#pragma once
// Pre-tokenisers: cut normalised pieces into the words the model sees (at
// white space, punctuation, digits, a pattern, SentencePiece's ▁ marker...).
// Built from tagged config by make_pre_tokenizer; immutable once built.
#include <memory>
#include <vector>

#include "tokenizers/detail/json_fwd.hpp"
#include "tokenizers/detail/piece.hpp"

namespace tokenizers {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits, in place and in order, every piece that holds no added token.
  virtual void pre_tokenize(std::vector<detail::Piece>& pieces) const = 0;
  virtual detail::Json to_json() const = 0;
};

std::unique_ptr<const PreTokenizer> make_pre_tokenizer(const detail::Json& config);

namespace detail {
std::unique_ptr<const PreTokenizer> make_byte_level_pre_tokenizer(const Json& config);

// Replaces each piece without an added token by what `fn(piece, out)` appends
// to `out`; empty results are dropped.
template <typename Fn>
void split_each(std::vector<Piece>& pieces, Fn&& fn) {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (Piece& p : pieces) {
    if (p.added_id) {
      out.push_back(std::move(p));
      continue;
    }
    std::size_t first = out.size();
    fn(p, out);
    std::size_t keep = first;
    for (std::size_t i = first; i < out.size(); ++i) {
      if (!out[i].text.empty()) {
        if (keep != i) out[keep] = std::move(out[i]);
        ++keep;
      }
    }
    out.resize(keep);
  }
  pieces = std::move(out);
}
}  // namespace detail

}  // namespace tokenizers
