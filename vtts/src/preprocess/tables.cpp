/*
 * Holds the generated accent table and checks at compile time its size and its strictly ascending
 * order by accented code point, which the assertion message ties to a search by halving.
 * `accent_pairs` exposes the table as a span.
 */
#include "preprocess/tables.hpp"

namespace vtts::preprocess::tables {
namespace {

constexpr AccentPair accent_table[] = {
#include "preprocess/accent_table.inc"
};

// A strict order also rules out duplicate accented code points.
constexpr bool sorted_strictly(std::span<const AccentPair> t) {
  for (std::size_t i = 1; i < t.size(); ++i)
    if (t[i - 1].accented >= t[i].accented) return false;
  return true;
}
static_assert(std::size(accent_table) == 442);
static_assert(sorted_strictly(accent_table), "unaccented() searches the table by halving");

}  // namespace

std::span<const AccentPair> accent_pairs() noexcept { return accent_table; }

}  // namespace vtts::preprocess::tables
