#pragma once
// A piece of the input on its way through normalisation and pre-tokenisation,
// and the splitting rules every pre-tokeniser shares.
//
// The reference aligns every normalised byte with the original text. Ids only
// depend on one consequence of that alignment: whether a piece starts at the
// very beginning of the input (Metaspace's "first" scheme adds its marker only
// there). So a piece keeps that fact, plus how many of its leading bytes are
// aligned to the start of its own original text (chars derived from the first
// original char, or inserted before it), which is what decides the fact for
// the pieces cut out of it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers::detail {

struct Piece {
  std::string text;
  std::size_t origin_bytes = 0;      // leading bytes aligned to original offset 0
  bool at_origin = false;            // the piece's original text starts the input
  std::optional<uint32_t> added_id;  // an added token found here: never split or modelled

  // The whole input, before any normalisation.
  static Piece whole(std::string_view text);
  // Bytes [begin, end) of this piece (char boundaries).
  Piece slice(std::size_t begin, std::size_t end) const;
};

// `s` with `prefix` in front (insert(0, ...) trips a false -Wrestrict in GCC 12).
inline void prepend(std::string& s, std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + s.size());
  out.append(prefix);
  out.append(s);
  s = std::move(out);
}

// Builds a rewritten text from an old one char by char, keeping origin_bytes:
// output emitted for an old char at byte `old_pos` is aligned where that char
// was.
class Rewriter {
 public:
  explicit Rewriter(const Piece& old) : old_origin_(old.origin_bytes) { out_.reserve(old.text.size()); }
  void emit(std::size_t old_pos, std::string_view bytes) {
    out_.append(bytes);
    if (old_pos < old_origin_) origin_ = out_.size();
  }
  void emit(std::size_t old_pos, char32_t c);
  // Copies old bytes [begin, end) unchanged.
  void copy(std::string_view old_text, std::size_t begin, std::size_t end) {
    out_.append(old_text.substr(begin, end - begin));
    if (begin < old_origin_) origin_ = out_.size() - (end - std::min(end, old_origin_));
  }
  void finish(Piece& piece) {
    piece.text = std::move(out_);
    piece.origin_bytes = origin_;
  }

 private:
  std::size_t old_origin_;
  std::size_t origin_ = 0;
  std::string out_;
};

// One region of a text: a match of a pattern or the text between matches.
struct Region {
  std::size_t begin;
  std::size_t end;
  bool is_match;
};
using Regions = std::vector<Region>;

// What a split does with the matched delimiter; on "the-final--countdown" split at '-':
//   Removed            the | final | countdown
//   Isolated           the | - | final | - | - | countdown
//   MergedWithPrevious the- | final- | - | countdown
//   MergedWithNext     the | -final | - | -countdown
//   Contiguous         the | - | final | -- | countdown
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

std::optional<Behavior> parse_behavior(std::string_view name);
std::string_view behavior_name(Behavior b);

// Regions of the chars for which `pred` holds, each matching char on its own.
template <typename Pred>
Regions char_regions(std::string_view text, Pred pred);

// Appends the pieces of `piece` cut at `regions` (which cover it in order)
// under `behavior`; empty pieces are dropped.
void split_regions(const Piece& piece, const Regions& regions, Behavior behavior,
                   std::vector<Piece>& out);

// Replaces every match in `regions` with `content`.
void replace_regions(Piece& piece, const Regions& regions, std::string_view content);

}  // namespace tokenizers::detail

#include "tokenizers/detail/piece_inl.hpp"
