#include "preprocess/rewrite/numbers.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "preprocess/symbol_words.hpp"

namespace vtts::preprocess::rewrite::numbers {
namespace {

// A scale word: its singular and plural, and what stands before the singular
// when the scale is taken once ("1 thousand", "mille", "ein Tausend").
struct ScaleWords {
  std::string_view singular, plural, one_prefix;
};

// How a language writes numbers. group_sep 0 means none; a checked group
// separator counts only when the word's groups after it are all 3 bytes long.
struct LangNumbers {
  std::array<ScaleWords, 3> scales;  // billion, million, thousand
  std::string_view decimal_word, minus_word, range_word;
  char decimal_sep, group_sep;
  bool group_sep_checked;
  std::size_t range_min_digits;  // shortest side of a short range
};

constexpr std::array<uint64_t, 3> scale_sizes = {1'000'000'000, 1'000'000, 1'000};
constexpr uint64_t max_value = 999'999'999'999;

constexpr std::array<LangNumbers, Lang::count> lang_numbers = {{
    // en
    {{{{"billion", "billion", "1 "}, {"million", "million", "1 "}, {"thousand", "thousand", "1 "}}},
     "point", "minus", "to", '.', ',', false, 2},
    // fr
    {{{{"milliard", "milliards", "1 "}, {"million", "millions", "1 "}, {"mille", "mille", ""}}},
     "virgule", "moins", "à", ',', 0, false, 2},
    // de
    {{{{"Milliarde", "Milliarden", "eine "},
       {"Million", "Millionen", "eine "},
       {"Tausend", "Tausend", "ein "}}},
     "Komma", "minus", "bis", ',', '.', true, 1},
    // es
    {{{{"mil millones", "mil millones", "1 "}, {"millón", "millones", "1 "}, {"mil", "mil", ""}}},
     "coma", "menos", "a", ',', '.', true, 2},
    // pt
    {{{{"bilhão", "bilhões", "1 "}, {"milhão", "milhões", "1 "}, {"mil", "mil", ""}}},
     "vírgula", "menos", "a", ',', '.', true, 2},
}};

constexpr std::array<std::array<std::string_view, 10>, Lang::count> digit_words = {{
    {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"},
    {"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"},
    {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"},
    {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"},
    {"zero", "um", "dois", "três", "quatro", "cinco", "seis", "sete", "oito", "nove"},
}};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper_ascii(char c) noexcept { return c >= 'A' && c <= 'Z'; }

// The group separator of `word`, or 0. de, es and pt take the full stop only
// when every stretch after the first full stop, up to the last comma, is 3
// bytes long ("1.000,5" groups, "1.5" does not).
char group_separator(std::string_view word, const LangNumbers& ln) noexcept {
  if (!ln.group_sep_checked) return ln.group_sep;
  std::size_t n = word.rfind(',');
  if (n == std::string_view::npos) n = word.size();
  std::string_view head = word.substr(0, n);
  std::size_t prev = head.find(ln.group_sep);
  if (prev == std::string_view::npos) return 0;
  while (true) {
    std::size_t next = head.find(ln.group_sep, prev + 1);
    std::size_t end = next == std::string_view::npos ? n : next;
    if (end - prev - 1 != 3) return 0;
    if (next == std::string_view::npos) return ln.group_sep;
    prev = next;
  }
}

// The digits of `run` (separators skipped) as a value, or nothing above
// max_value. Stops as soon as the value passes the limit, so any length is safe.
std::optional<uint64_t> read_value(std::string_view run) noexcept {
  uint64_t v = 0;
  for (char c : run) {
    if (!is_digit(c)) continue;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max_value) return std::nullopt;
  }
  return v;
}

void append_with_space(std::string& out, std::string_view piece) {
  if (!out.empty()) out.push_back(' ');
  out.append(piece);
}

// 1000 <= v <= max_value: "2 million 500 thousand 17".
std::string scale_form(uint64_t v, const LangNumbers& ln) {
  std::string out;
  for (std::size_t i = 0; i < scale_sizes.size(); ++i) {
    uint64_t b = v / scale_sizes[i] % 1000;
    const ScaleWords& s = ln.scales[i];
    if (b == 0) continue;
    if (b == 1) {
      std::string one(s.one_prefix);
      one.append(s.singular);
      append_with_space(out, one);
    } else {
      std::string many = std::to_string(b);
      many.push_back(' ');
      many.append(s.plural);
      append_with_space(out, many);
    }
  }
  if (v % 1000 != 0) append_with_space(out, std::to_string(v % 1000));
  return out;
}

bool starts_year(std::string_view four) noexcept {
  return four[0] == '1' || four.starts_with("20");
}

// "10-12", "1990-95", "2010-2020"; only the first hyphen is looked at.
std::optional<std::string> range(std::string_view stem, std::string_view suffix_text,
                                 const LangNumbers& ln) {
  std::size_t hyphen = stem.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  std::string_view left = stem.substr(0, hyphen);
  std::string_view right = stem.substr(hyphen + 1);
  std::size_t m = ln.range_min_digits;
  bool is_range = false;
  if (left.size() >= m && left.size() <= 3) {
    auto short_side = [m](std::string_view s) {
      return all_digits(s) && s.size() >= m && s.size() <= 3 && (s.size() == 1 || s[0] != '0');
    };
    is_range = short_side(left) && short_side(right) && *read_value(left) < *read_value(right);
  } else if (left.size() == 4 && all_digits(left) && starts_year(left)) {
    bool two = right.size() == 2 && all_digits(right) && right > left.substr(2);
    bool four = right.size() == 4 && all_digits(right) && starts_year(right) && right > left;
    is_range = two || four;
  }
  if (!is_range) return std::nullopt;
  std::string out(left);
  out.push_back(' ');
  out.append(ln.range_word);
  out.push_back(' ');
  out.append(right);
  out.append(suffix_text);
  return out;
}

// "primer"/"tercer" for 1er, 1.er, 3er, 3.er.
std::optional<std::string_view> spanish_ordinal(std::string_view stem) noexcept {
  if (stem == "1er" || stem == "1.er") return "primer";
  if (stem == "3er" || stem == "3.er") return "tercer";
  return std::nullopt;
}

// An ASCII letter, or a character from U+00AA on with the Alphabetic property.
bool letter_at(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return false;
  char32_t c = base::utf8::next(text, pos);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c >= 0xAA && base::unicode::is_alphabetic(c);
}

bool is_group(std::string_view stem) noexcept {
  if (stem.empty() || stem.size() > 8) return false;
  bool has_digit = false;
  for (char c : stem) {
    if (is_digit(c)) {
      has_digit = true;
    } else if (!is_upper_ascii(c)) {
      return false;
    }
  }
  return has_digit;
}

bool is_year_group(std::string_view group) noexcept {
  return group.size() == 4 && (group.starts_with("19") || group.starts_with("20"));
}

}  // namespace

std::string spell(std::string_view text, Lang lang) {
  const auto& words = digit_words[lang.index()];
  std::string out;
  for (auto ch : base::utf8::chars(text)) {
    if (ch.c == U'-') continue;
    if (!out.empty()) out.push_back(' ');
    if (ch.c >= U'0' && ch.c <= U'9') {
      out.append(words[ch.c - U'0']);
    } else {
      // The bytes as written, so an invalid sequence passes through unchanged.
      out.append(text.substr(ch.offset, ch.length));
    }
  }
  return out;
}

std::optional<Spoken> number_words(std::string_view word, Lang lang) {
  const LangNumbers& ln = lang_numbers[lang.index()];
  if (word.size() >= 2 && word[0] == '0' && is_digit(word[1])) return std::nullopt;

  const char t = ln.decimal_sep;
  const char u = group_separator(word, ln);

  std::size_t pos = 0;
  const bool negative = word.starts_with('-');
  if (negative) pos = 1;

  std::size_t int_end = pos;
  while (int_end < word.size() && (is_digit(word[int_end]) || (u != 0 && word[int_end] == u))) ++int_end;
  // Trailing group separators belong to what follows ("1,000," ends in a comma).
  while (u != 0 && int_end > pos && word[int_end - 1] == u) --int_end;
  if (int_end == pos) return std::nullopt;
  std::string_view integer = word.substr(pos, int_end - pos);

  std::string_view decimals;
  std::size_t rest_begin = int_end;
  if (int_end + 1 < word.size() && word[int_end] == t && is_digit(word[int_end + 1])) {
    std::size_t d = int_end + 1;
    while (d < word.size() && is_digit(word[d])) ++d;
    decimals = word.substr(int_end + 1, d - int_end - 1);
    rest_begin = d;
  }
  std::string_view rest = word.substr(rest_begin);
  if (!suffix(rest)) return std::nullopt;

  std::optional<uint64_t> v = read_value(integer);
  if (!v) return std::nullopt;

  std::string text = *v >= 1000 && !(*v >= 1900 && *v <= 2099) ? scale_form(*v, ln) : std::to_string(*v);
  if (!decimals.empty()) {
    text.push_back(' ');
    text.append(ln.decimal_word);
    text.push_back(' ');
    text.append(decimals);
  }
  if (negative) text = std::string(ln.minus_word) + " " + text;
  return Spoken{std::move(text), std::string(rest)};
}

std::optional<std::string> numbers(std::string_view word, Lang lang) {
  const LangNumbers& ln = lang_numbers[lang.index()];
  auto [stem, trailing] = split_suffix(word);

  if (stem.size() >= 2 && stem[0] == '0' && all_digits(stem)) return spell(stem, lang) + std::string(trailing);

  if (auto r = range(stem, trailing, ln)) return r;

  if (lang == Lang::Es) {
    if (auto ordinal = spanish_ordinal(stem)) return std::string(*ordinal) + std::string(trailing);
  }

  if (auto spoken = number_words(word, lang)) return spoken->text + spoken->suffix;

  // A number joined to a word: "5000-year" gives "5 thousand-year".
  std::size_t hyphen = word.find('-');
  if (hyphen != std::string_view::npos && letter_at(word, hyphen + 1)) {
    auto spoken = number_words(word.substr(0, hyphen), lang);
    if (spoken && spoken->suffix.empty()) return spoken->text + std::string(word.substr(hyphen));
  }
  return std::nullopt;
}

std::optional<MultiHit> digit_run(Words words, Lang lang) { return scan_digit_run(words, lang).hit; }

DigitRunScan scan_digit_run(Words words, Lang lang) {
  if (words.empty()) return {};
  const bool plus = words[0].starts_with('+');

  std::vector<std::string_view> groups;
  std::string_view last_suffix;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (i == 0 && plus) w.remove_prefix(1);
    auto [stem, trailing] = split_suffix(w);
    if (!is_group(stem)) break;
    groups.push_back(stem);
    if (!trailing.empty()) {
      last_suffix = trailing;
      break;
    }
  }

  const std::size_t n = groups.size();
  if (n >= 3) {
    bool years = true;
    for (auto g : groups) years = years && is_year_group(g);
    // A start inside the list sees the rest of the same list: still only
    // years, or two or one of them, with no plus and no leading 0.
    if (years) return {std::nullopt, n};
  } else if (n == 2) {
    if (!plus && !groups[0].starts_with('0') && !groups[1].starts_with('0')) return {};
  } else {
    return {};
  }

  std::string text;
  if (plus) {
    text.append(*symbol_word(lang, '+'));
    text.push_back(' ');
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text.append(", ");
    text.append(spell(groups[i], lang));
  }
  text.append(last_suffix);
  return {MultiHit{std::move(text), n}};
}

std::optional<MultiHit> ending_in(std::optional<std::string_view> previous, Words words, Lang lang) {
  // The longest of the three words is 6 bytes; a long output cannot lower-case to it.
  if (!previous || previous->size() > 32) return std::nullopt;
  std::string lowered = base::unicode::to_lower(*previous);
  if (lowered != "ends" && lowered != "ended" && lowered != "ending") return std::nullopt;
  if (words.size() < 2 || words[0] != "in") return std::nullopt;

  auto [stem, trailing] = split_suffix(words[1]);
  if (stem.size() < 2 || stem[0] != '-') return std::nullopt;
  std::string_view tail = stem.substr(1);
  bool has_digit = false;
  for (char c : tail) {
    if (is_digit(c)) {
      has_digit = true;
    } else if (!is_upper_ascii(c) && c != '-') {
      return std::nullopt;
    }
  }
  if (!has_digit) return std::nullopt;
  std::string text = "in ";
  text.append(spell(tail, lang));
  text.append(trailing);
  return MultiHit{std::move(text), 2};
}

}  // namespace vtts::preprocess::rewrite::numbers
