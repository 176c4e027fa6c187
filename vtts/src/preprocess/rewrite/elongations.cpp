/*
 * Shortens English words stretched for emphasis. elongations checks the language and stem, then
 * walks the stem run by run with run_length. It keeps one letter of each long run of an elongation
 * letter and copies other runs whole. Runs compare bytes exactly, so "NOoo" holds no run of three.
 */
#include "preprocess/rewrite/elongations.hpp"

namespace vtts::preprocess::rewrite::elongations {
namespace {

constexpr std::string_view elongation_letters = "aeiouyhw";
constexpr std::size_t min_run = 3;
constexpr std::size_t min_stem_bytes = 3;

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_elongation_letter(char c) noexcept {
  // Only the membership test ignores case, so "sOOO" collapses to "sO".
  char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return elongation_letters.find(lower) != std::string_view::npos;
}

// Length of the run of bytes equal to s[i] starting at i.
std::size_t run_length(std::string_view s, std::size_t i) noexcept {
  std::size_t j = i + 1;
  while (j < s.size() && s[j] == s[i]) ++j;
  return j - i;
}

}  // namespace

std::optional<std::string> elongations(std::string_view word, Lang lang) {
  if (lang != Lang::En) return std::nullopt;
  auto [stem, trailing] = split_suffix(word);
  if (stem.size() < min_stem_bytes) return std::nullopt;
  bool has_lower = false;
  for (char c : stem) {
    if (!is_ascii_letter(c)) return std::nullopt;
    has_lower = has_lower || (c >= 'a' && c <= 'z');
  }
  // An all-capital stem such as "SOOO" is left as written.
  if (!has_lower) return std::nullopt;

  std::string out;
  // Collapsing only shortens, so the word's size bounds the output.
  out.reserve(word.size());
  bool shortened = false;
  for (std::size_t i = 0; i < stem.size();) {
    std::size_t n = run_length(stem, i);
    // "heeeyyy" gives runs h, eee and yyy and becomes "hey"; "hmmmm" keeps its m run whole.
    if (n >= min_run && is_elongation_letter(stem[i])) {
      out.push_back(stem[i]);
      shortened = true;
    } else {
      out.append(stem.substr(i, n));
    }
    i += n;
  }
  // No run collapsed means the word is unchanged, reported as nothing.
  if (!shortened) return std::nullopt;
  out += trailing;
  return out;
}

}  // namespace vtts::preprocess::rewrite::elongations
