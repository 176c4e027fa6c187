/*
 * Turns text into regions char by char: each char that satisfies pred becomes its own match, runs
 * of other chars become gaps, and empty text yields one empty gap.
 */
#pragma once
// Template bodies of piece.hpp.
#include "base/utf8.hpp"

namespace tokenizers::detail {

template <typename Pred>
Regions char_regions(std::string_view text, Pred pred) {
  Regions out;
  std::size_t last = 0;
  for (auto [c, offset, length] : base::utf8::chars(text)) {
    if (!pred(c)) continue;
    if (last < offset) out.push_back({last, offset, false});
    out.push_back({offset, offset + length, true});
    last = offset + length;
  }
  if (last < text.size() || text.empty()) out.push_back({last, text.size(), false});
  return out;
}

}  // namespace tokenizers::detail
