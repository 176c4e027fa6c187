/*
 * Keeps track of whether each piece starts at the very beginning of the input as it is sliced,
 * rewritten and split. Piece::whole marks the first char of the input as the origin. slice and
 * Rewriter work out origin_bytes for text that is cut out or rewritten. split_regions folds
 * pattern regions into kept byte ranges under a Behavior and slices those ranges out.
 * replace_regions rewrites matches through a Rewriter, so the origin prefix survives a
 * replacement.
 */
#include "tokenizers/detail/piece.hpp"

#include <algorithm>
#include <array>

namespace tokenizers::detail {

// The origin prefix is the byte length of the first char: "é…" gives 2. When valid_length yields 0
// for non-empty text, one byte is still counted, so any non-empty input has origin_bytes of at
// least 1.
Piece Piece::whole(std::string_view text) {
  Piece p;
  p.text = std::string(text);
  p.at_origin = true;
  p.origin_bytes = text.empty() ? 0 : base::utf8::valid_length(text, 0);
  if (p.origin_bytes == 0 && !text.empty()) p.origin_bytes = 1;
  return p;
}

// A slice keeps at_origin only if it begins inside the parent's origin prefix, and it keeps only
// the part of that prefix inside [begin, end). Example: with origin_bytes 3, slice(1, 5) gives
// at_origin with min(2, 4) = 2 bytes, while slice(3, 5) gives false and 0.
Piece Piece::slice(std::size_t begin, std::size_t end) const {
  Piece p;
  p.text = text.substr(begin, end - begin);
  p.at_origin = at_origin && begin < origin_bytes;
  p.origin_bytes = p.at_origin ? std::min(origin_bytes - begin, end - begin) : 0;
  return p;
}

// ASCII goes through a stack buffer. Any other char is encoded to UTF-8 and passed to the
// string_view overload, so both paths update the origin prefix the same way.
void Rewriter::emit(std::size_t old_pos, char32_t c) {
  char buf[4];
  std::size_t n = 0;
  if (c < 0x80) {
    buf[n++] = static_cast<char>(c);
  } else {
    std::string tmp;
    base::utf8::append(tmp, c);
    emit(old_pos, tmp);
    return;
  }
  emit(old_pos, std::string_view(buf, n));
}

namespace {
// The order must match the Behavior enumerators, because parse_behavior casts the index and
// behavior_name indexes by the enum value.
constexpr std::array<std::string_view, 5> kBehaviorNames = {
    "Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"};
}

// Names must match exactly, case included; any other spelling gives nullopt.
std::optional<Behavior> parse_behavior(std::string_view name) {
  for (std::size_t i = 0; i < kBehaviorNames.size(); ++i) {
    if (kBehaviorNames[i] == name) return static_cast<Behavior>(i);
  }
  return std::nullopt;
}

std::string_view behavior_name(Behavior b) { return kBehaviorNames[static_cast<std::size_t>(b)]; }

void split_regions(const Piece& piece, const Regions& regions, Behavior behavior,
                   std::vector<Piece>& out) {
  // (begin, end, keep) after applying the behaviour, as the reference folds them.
  struct Cut {
    std::size_t begin, end;
    bool keep;
  };
  std::vector<Cut> cuts;
  cuts.reserve(regions.size());
  switch (behavior) {
    case Behavior::Isolated:
      for (const Region& r : regions) cuts.push_back({r.begin, r.end, true});
      break;
    // Matches become cuts with keep false, so only the gaps between them are emitted below.
    case Behavior::Removed:
      for (const Region& r : regions) cuts.push_back({r.begin, r.end, !r.is_match});
      break;
    // The first region always opens a cut. After that, a region whose match flag equals the
    // previous one extends the last cut. Example: "final--" gives "final" and then "--" as one
    // cut.
    case Behavior::Contiguous: {
      bool previous = false;
      for (const Region& r : regions) {
        if (r.is_match == previous && !cuts.empty()) {
          cuts.back().end = r.end;
        } else {
          cuts.push_back({r.begin, r.end, true});
        }
        previous = r.is_match;
      }
      break;
    }
    // A match that follows a gap extends that gap's cut, while a match that follows another match
    // opens its own cut. Example: "final--" gives "final-" and then "-".
    case Behavior::MergedWithPrevious: {
      bool previous = false;
      for (const Region& r : regions) {
        if (r.is_match && !previous && !cuts.empty()) {
          cuts.back().end = r.end;
        } else {
          cuts.push_back({r.begin, r.end, true});
        }
        previous = r.is_match;
      }
      break;
    }
    // This walks backwards so a match can pull the following cut's begin back onto itself; the
    // reverse afterwards restores text order. Example: "-final" gives one cut, "-final".
    case Behavior::MergedWithNext: {
      bool previous = false;
      for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->is_match && !previous && !cuts.empty()) {
          cuts.back().begin = it->begin;
        } else {
          cuts.push_back({it->begin, it->end, true});
        }
        previous = it->is_match;
      }
      std::reverse(cuts.begin(), cuts.end());
      break;
    }
  }
  // Empty ranges, such as the single empty gap that empty text produces, are never emitted.
  for (const Cut& c : cuts) {
    if (c.keep && c.end > c.begin) out.push_back(piece.slice(c.begin, c.end));
  }
}

void replace_regions(Piece& piece, const Regions& regions, std::string_view content) {
  Rewriter w(piece);
  for (const Region& r : regions) {
    if (!r.is_match) {
      // Gaps are copied unchanged. When content is empty, matches are dropped with nothing emitted
      // for them.
      w.copy(piece.text, r.begin, r.end);
    } else if (!content.empty()) {
      // Inserted text takes the alignment of the last replaced byte (or of the
      // text's start for an empty match at 0).
      w.emit(r.end > 0 ? r.end - 1 : 0, content);
    }
  }
  // finish replaces only the text and origin_bytes; at_origin and added_id stay as they were.
  w.finish(piece);
}

}  // namespace tokenizers::detail
