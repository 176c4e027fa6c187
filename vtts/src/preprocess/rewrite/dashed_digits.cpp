/*
 * Rewrites a word of ASCII digit groups joined by hyphens or underscores into spoken pieces.
 * dashed_digits splits off trailing punctuation and checks the stem. It cuts the stem into Parts
 * that remember the separator after them. Three hyphen-only parts go to looks_like_date, which
 * relies on day_month and read_small, so that dates stay untouched.
 */
#include "preprocess/rewrite/dashed_digits.hpp"

#include <vector>

#include "preprocess/symbol_words.hpp"

namespace vtts::preprocess::rewrite::dashed_digits {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// An optional "+" and one or more digits, at most 2 bytes in all.
std::optional<unsigned> read_small(std::string_view text) noexcept {
  // The size test comes before the '+' is removed, so "+5" passes but "+12" and "123" fail,
  // keeping v at most 99.
  if (text.size() > 2) return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  unsigned v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

struct Part {
  std::string_view digits;
  char separator;  // '-', '_' or 0 for the last part
};

}  // namespace

bool day_month(std::string_view a, std::string_view b) noexcept {
  auto day = read_small(a);
  auto month = read_small(b);
  if (!day || !month) return false;
  // The day must be 1 to 31. The month must be 1 to 12, or, read the other way round, the first
  // value at most 12 and the second at most 31: (12, 31) is true, while (13, 13) is false.
  if (*day < 1 || *day > 31 || *month < 1) return false;
  return *month <= 12 || (*day <= 12 && *month <= 31);
}

bool looks_like_date(const std::array<std::string_view, 3>& parts) noexcept {
  const auto& [p0, p1, p2] = parts;
  // A year in front needs exactly 4 bytes, and a year at the end 2 or 4, so "12-12-123" is not a
  // date.
  return (p0.size() == 4 && day_month(p1, p2)) || ((p2.size() == 2 || p2.size() == 4) && day_month(p0, p1));
}

std::optional<std::string> dashed_digits(std::string_view word, Lang lang) {
  auto [stem, trailing] = split_suffix(word);

  std::size_t separators = 0;
  bool has_low_line = false;
  for (char c : stem) {
    if (c == '-' || c == '_') {
      ++separators;
      has_low_line = has_low_line || c == '_';
    } else if (!is_digit(c)) {
      return std::nullopt;
    }
  }
  // At least three parts are needed; "123-4567" is left alone.
  if (separators < 2) return std::nullopt;

  std::vector<Part> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= stem.size(); ++i) {
    if (i < stem.size() && is_digit(stem[i])) continue;
    // Hit by a leading, trailing or doubled separator: "-12-34", "12-34-", "1--2-3".
    if (i == start) return std::nullopt;  // an empty part
    parts.push_back({stem.substr(start, i - start), i < stem.size() ? stem[i] : '\0'});
    start = i + 1;
  }

  if (!has_low_line && parts.size() == 3 &&
      looks_like_date({parts[0].digits, parts[1].digits, parts[2].digits}))
    return std::nullopt;

  // Dereferenced directly, relying on symbol_word having a word for '_' in lang.
  const std::string_view underscore = *symbol_word(lang, '_');
  std::string out;
  auto add = [&out](std::string_view item) {
    if (!out.empty()) out.push_back(' ');
    out.append(item);
  };
  for (const Part& p : parts) {
    // "4567" has 4 bytes and becomes "4 5 6 7"; "555" stays whole.
    if (p.digits.size() <= 3) {
      add(p.digits);
    } else {
      for (std::size_t i = 0; i < p.digits.size(); ++i) add(p.digits.substr(i, 1));
    }
    // Hyphens and the last part's '\0' add no word.
    if (p.separator == '_') add(underscore);
  }
  out.append(trailing);
  return out;
}

}  // namespace vtts::preprocess::rewrite::dashed_digits
