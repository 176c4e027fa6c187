#include "preprocess/rewrite/tlds.hpp"

#include <algorithm>
#include <array>

namespace vtts::preprocess::rewrite::tlds {
namespace {

constexpr std::string_view tld_list[] = {
#include "preprocess/rewrite/tld_table.inc"
};

// The longest entry in the list is well under this; longer text cannot match,
// and the cap keeps the upper-case copy on the stack.
constexpr std::size_t max_tld_bytes = 64;

static_assert(std::ranges::is_sorted(tld_list));
static_assert(std::ranges::all_of(tld_list, [](std::string_view t) { return t.size() <= max_tld_bytes; }));

}  // namespace

std::span<const std::string_view> table() noexcept { return tld_list; }

bool is_tld(std::string_view text) noexcept {
  if (text.empty() || text.size() > max_tld_bytes) return false;
  // For ASCII text the full Unicode upper-case mapping is the ASCII one.
  std::array<char, max_tld_bytes> upper{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // string_view compares bytes as unsigned char, shorter first on a shared prefix.
  return std::ranges::binary_search(tld_list, std::string_view(upper.data(), text.size()));
}

}  // namespace vtts::preprocess::rewrite::tlds
