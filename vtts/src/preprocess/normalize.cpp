/*
 * Turns raw text into words a speech model can read, for one language. normalize_text decodes
 * UTF-8 into code points and runs them once through CharPass, which writes into a StringAppender.
 * CharPass maps quotes, dashes, accents, sub- and superscripts, Greek letters, signs, star
 * ratings, degrees, number signs and digit-group spaces. The result then goes to
 * rewrite::rewrite_text, with spell_symbols as its per-word callback, and trailing quotes are
 * trimmed last. CharPass rules may peek ahead and consume characters, and several inspect what was
 * already written, so the order of the rules decides the output.
 */
#include "preprocess/normalize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "preprocess/rewrite/rewrite.hpp"
#include "preprocess/string_appender.hpp"
#include "preprocess/symbol_words.hpp"
#include "preprocess/tables.hpp"

namespace vtts::preprocess {
namespace {

using base::unicode::is_alphanumeric;
using base::unicode::is_white_space;

// Code points that CharPass handles with its own rules rather than through the tables.
constexpr char32_t black_star = 0x2605;
constexpr char32_t white_star = 0x2606;
constexpr char32_t one_half = 0x00BD;
constexpr char32_t degree_sign = 0x00B0;
constexpr char32_t ordinal_o = 0x00BA;
constexpr char32_t plus_minus_sign = 0x00B1;
constexpr char32_t black_heart = 0x2665;
constexpr char32_t red_heart = 0x2764;
constexpr char32_t emoji_selector = 0xFE0F;
constexpr char32_t ellipsis = 0x2026;

bool is_ascii_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }
bool is_ascii_alnum(char32_t c) noexcept {
  return is_ascii_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
// The four printable ASCII ranges outside digits and letters: '!' to '/', ':' to '@', '[' to '`'
// and '{' to '~'.
bool is_ascii_punctuation(char c) noexcept {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// True for code points in the spacing table or for Unicode white space; general() writes these as
// white space through push_whitespace.
bool is_spacing(char32_t c) noexcept {
  for (const auto& r : tables::spacing_ranges)
    if (c >= r.first && c <= r.last) return true;
  return is_white_space(c);
}

// "número" -> "Número": the first character by its full upper-case mapping.
std::string capitalised(std::string_view word) {
  // Only the first code point changes; the remaining bytes are copied as they are.
  if (word.empty()) return {};
  std::size_t pos = 0;
  char32_t first = base::utf8::next(word, pos);
  std::string out = base::utf8::encode(base::unicode::to_upper(first));
  out.append(word.substr(pos));
  return out;
}

// Reads the input one character at a time into a StringAppender. A rule may
// look at the next characters (peek) and take them (++next_).
class CharPass {
 public:
  CharPass(std::u32string_view in, Lang lang) : in_(in), lang_(lang) {
    // Most characters map to one; spoken signs add a few words.
    out_.reserve(in.size() + in.size() / 8 + 16);
  }

  // Rvalue-qualified, so a pass runs once and hands over its buffer. next_ is advanced before
  // step, so peek() sees the character after c. prev_ is set to c only after step, even when step
  // has consumed look-ahead characters.
  StringAppender run() && {
    while (next_ < in_.size()) {
      char32_t c = in_[next_++];
      step(c);
      prev_ = c;
    }
    return std::move(out_);
  }

 private:
  std::optional<char32_t> peek(std::size_t ahead = 0) const noexcept {
    std::size_t i = next_ + ahead;
    if (i < in_.size()) return in_[i];
    return std::nullopt;
  }
  bool next_is_ascii_digit() const noexcept {
    auto c = peek();
    return c && is_ascii_digit(*c);
  }

  // The first matching rule wins, so the order is part of the behaviour: the degree sign is tried
  // as a number sign before it is spoken as degrees, and white space reaches drops_white_space
  // only after every symbol rule.
  void step(char32_t c) {
    // Letters and digits take the last rule; skip the tests of the others.
    if (is_ascii_alnum(c)) {
      out_.push(c);
      return;
    }
    if (tables::contains(tables::to_double_quote, c)) return out_.push(U'"');
    if (tables::contains(tables::to_apostrophe, c)) return out_.push(U'\'');
    if (tables::contains(tables::to_hyphen, c)) return out_.push(U'-');
    if (c == black_star || c == white_star) return star_rating(c);
    if (c == degree_sign) {
      if (!number_sign()) degrees();
      return;
    }
    // Outside "nº" the sign falls through to the remaining rules.
    if (c == ordinal_o && number_sign()) return;
    if (auto base_letter = unaccented(c)) return out_.push(*base_letter);
    if (auto plain = tables::plain_of(tables::subscripts, c)) return out_.push(*plain);
    if (tables::plain_of(tables::superscripts, c)) return power(c);
    if (auto name = lang_.greek(c)) return out_.push_spoken(*name);
    if (auto words = lang_.symbol(c)) return out_.push_spoken(*words);
    if (c == black_heart || c == red_heart) {
      // The variation selector after a heart is consumed so that it is not written.
      if (peek() == emoji_selector) ++next_;
      return out_.push_spoken(tables::heart[lang_.index()]);
    }
    if (tables::contains(tables::word_breaks, c) || c == tables::middle_dot) return out_.push_whitespace();
    // "5 €" becomes "5€": the white space before the sign is removed, but not when a digit
    // directly follows the sign, as in "5 €10".
    if (tables::contains(tables::currency_signs, c) && out_.ends_with_spaced_digit() &&
        !next_is_ascii_digit()) {
      out_.pop_whitespace();
      return out_.push(c);
    }
    if (c == U'*') {
      // A star at the start or after white space, with a digit next, as in "*5", is spoken; any
      // other star becomes white space.
      if ((!prev_ || is_white_space(*prev_)) && next_is_ascii_digit())
        return out_.push_spoken(tables::asterisk_before_digit[lang_.index()]);
      return out_.push_whitespace();
    }
    if (c == U'~' && next_is_ascii_digit()) return out_.push_spoken(tables::tilde_before_digit[lang_.index()]);
    if (c == plus_minus_sign) return out_.push_spoken(tables::plus_minus[lang_.index()]);
    if (is_white_space(c) && drops_white_space()) return;
    general(c);
  }

  void general(char32_t c) {
    switch (c) {
      case U':':
        // A colon between two non-space characters, as in "10:30", stays. Otherwise the colon,
        // like brackets and semicolons, becomes a comma followed by white space, with any white
        // space before it removed.
        if (prev_ && !is_white_space(*prev_) && peek() && !is_white_space(*peek())) return out_.push(c);
        [[fallthrough]];
      case U'(':
      case U')':
      case U';':
        out_.pop_whitespace();
        out_.push(U',');
        return out_.push_whitespace();
      case U'=': return out_.push_spoken(*symbol_word(lang_, '='));
      case ellipsis: return out_.push(U'.');
      default: break;
    }
    if (is_spacing(c)) return out_.push_whitespace();
    out_.push(c);
  }

  // ★★★☆☆ -> "3 out of 5 stars"; ★★★½ -> "3.5 stars".
  void star_rating(char32_t c) {
    // Counts the run of stars, and one ½ after the run adds to the total. ★★★☆☆ gives filled 3,
    // empty 2, total 5. ★★★½ gives filled "3" plus the half word and empty 0, so the filled-only
    // wording is used.
    std::size_t filled = c == black_star;
    std::size_t empty = c == white_star;
    while (auto n = peek()) {
      if (*n == black_star) ++filled;
      else if (*n == white_star) ++empty;
      else break;
      ++next_;
    }
    bool half = peek() == one_half;
    if (half) ++next_;
    std::string filled_text = std::to_string(filled);
    if (half) filled_text += tables::half_star[lang_.index()];
    std::size_t total = filled + empty + (half ? 1 : 0);
    std::string text =
        empty > 0 ? fmt::format(fmt::runtime(tables::stars_with_empty[lang_.index()]), filled_text, total)
                  : fmt::format(fmt::runtime(tables::stars_filled_only[lang_.index()]), filled_text);
    out_.push_spoken(text);
  }

  // "N°5", "n.° 3", "nº 7": a lone n before the sign is the number sign.
  bool number_sign() {
    // One full stop before the sign is skipped ("n.°"), and the n must not follow a letter or
    // digit. On false the buffer is left untouched, so degrees() can still run. For "N°5" the
    // buffer holds "N", which is truncated and replaced by the capitalised word.
    auto buf = out_.chars();
    std::size_t end = buf.size();
    if (end > 0 && buf[end - 1] == U'.') --end;
    if (end == 0) return false;
    char32_t letter = buf[end - 1];
    if (letter != U'n' && letter != U'N') return false;
    if (end >= 2 && is_alphanumeric(buf[end - 2])) return false;
    out_.truncate(end - 1);
    std::string_view word = tables::number_sign[lang_.index()];
    out_.push_spoken(letter == U'N' ? capitalised(word) : std::string(word));
    return true;
  }

  // "1°" -> "1 degree", "20°C" -> "20 degrees Celsius".
  void degrees() {
    // Trailing white space is skipped. "1°" is singular, but "21°", "0,1°" and "1.1°" are plural
    // because their 1 follows a digit or a decimal mark. A C or F right after the sign is read as
    // the scale only when no letter or digit follows it, so "20°Cx" keeps its C.
    auto buf = out_.chars();
    std::size_t n = buf.size();
    while (n > 0 && is_white_space(buf[n - 1])) --n;
    bool singular = n > 0 && buf[n - 1] == U'1' &&
                    (n == 1 || !(is_ascii_digit(buf[n - 2]) || buf[n - 2] == U',' || buf[n - 2] == U'.'));
    out_.push_spoken(singular ? tables::degrees_singular[lang_.index()] : tables::degrees_plural[lang_.index()]);
    auto scale = peek();
    if (scale != U'C' && scale != U'F') return;
    auto after = peek(1);
    if (after && is_alphanumeric(*after)) return;
    ++next_;
    for (char ch : std::string_view(*scale == U'C' ? "Celsius" : "Fahrenheit")) out_.push(static_cast<char32_t>(ch));
  }

  // "x²" -> "x squared", "10⁻³" -> "10 to the power of -3"; after a space or
  // at the start the superscripts are plain characters.
  void power(char32_t c) {
    // Takes the whole run of superscripts, such as "⁻³" as "-3", before deciding how to speak it.
    std::string collected(1, static_cast<char>(*tables::plain_of(tables::superscripts, c)));
    while (auto n = peek()) {
      auto plain = tables::plain_of(tables::superscripts, *n);
      if (!plain) break;
      collected.push_back(static_cast<char>(*plain));
      ++next_;
    }
    // prev_ is the character before the first superscript, so "²" at the start or after a space
    // stays as plain digits.
    if (!prev_ || !(is_alphanumeric(*prev_) || *prev_ == U')')) {
      for (char ch : collected) out_.push(static_cast<char32_t>(ch));
      return;
    }
    std::size_t l = lang_.index();
    // Squared and cubed use their own words only where the language table has them; every other
    // power uses the general wording.
    if (collected == "2" && tables::power_2[l]) return out_.push_spoken(*tables::power_2[l]);
    if (collected == "3" && tables::power_3[l]) return out_.push_spoken(*tables::power_3[l]);
    out_.push_spoken(fmt::format(fmt::runtime(tables::power_other[l]), collected));
  }

  // White space that joins digit groups: French "1 234 567", Portuguese "R$ 100".
  bool drops_white_space() {
    // Returning true drops this white space character. In Portuguese, "R$ 100" becomes "R$100",
    // unless the digit run is followed directly by '-', as in "R$ 10-20".
    if (lang_ == Lang::Fr) return drops_french_group_space();
    if (lang_ == Lang::Pt) {
      auto buf = out_.chars();
      if (!buf.ends_with(U"R$") || !next_is_ascii_digit()) return false;
      std::size_t j = next_;
      while (j < in_.size() && is_ascii_digit(in_[j])) ++j;
      return j == in_.size() || in_[j] != U'-';
    }
    return false;
  }

  bool drops_french_group_space() {
    std::u32string_view rest = in_.substr(next_);
    // Counts the three-digit groups that start right after this space.
    std::size_t groups = thousands_groups(rest);
    // A space at the mark continues a number already joined; otherwise the digits just written
    // must form a lead, as thousands_lead judges it.
    if (out_.size() != french_mark_) {
      auto lead = out_.thousands_lead();
      if (!lead.is_lead) return false;
      // "123 456" joins; "123 456 789" is three numbers.
      if (lead.digits == 3 && groups != 1) return false;
    }
    if (groups == 0) return false;
    // The next group's three ASCII digits bring the buffer to this length, so the space after them
    // skips the lead check. In "1 234 567", once the first space joins, the second one is at the
    // mark.
    french_mark_ = out_.size() + 3;
    return true;
  }

  std::u32string_view in_;
  std::size_t next_ = 0;  // index of the look-ahead character
  Lang lang_;
  StringAppender out_;
  std::optional<char32_t> prev_;  // the character that started the previous step
  // Buffer length right after the group joined last; white space at that
  // length continues the number without checking its lead again.
  std::size_t french_mark_ = 0;
};

// Splits off the trailing run of ASCII punctuation other than '/': "and/or," -> ("and/or", ",").
std::pair<std::string_view, std::string_view> split_slash(std::string_view word) noexcept {
  // Stops at a '/', so a trailing slash stays in the stem.
  std::size_t end = word.size();
  while (end > 0 && word[end - 1] != '/' && is_ascii_punctuation(word[end - 1])) --end;
  return {word.substr(0, end), word.substr(end)};
}

// Linear search of tables::units for an exact match.
bool is_unit(std::string_view piece) noexcept {
  return std::find(tables::units.begin(), tables::units.end(), piece) != tables::units.end();
}

// At least two characters, all letters, and not a unit.
bool is_spelled_piece(std::string_view piece) noexcept {
  if (is_unit(piece)) return false;
  std::size_t count = 0;
  for (auto ch : base::utf8::chars(piece)) {
    if (!base::unicode::is_alphabetic(ch.c)) return false;
    ++count;
  }
  return count >= 2;
}

// Always returns at least one piece, and adjacent or edge separators give empty pieces: "a//b"
// gives "a", "" and "b". An empty piece fails is_spelled_piece.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::optional<std::string_view> Lang::symbol(char32_t c) const noexcept {
  // Linear scan of math_signs; the words are chosen by language index.
  for (const auto& sign : tables::math_signs)
    if (sign.c == c) return sign.words[index()];
  return std::nullopt;
}

std::optional<std::string> Lang::greek(char32_t c) const {
  // Index into greek_names: alpha..rho, then sigma (final sigma too)..omega.
  constexpr std::size_t sigma = 17;
  // Lower case α to ρ (U+03B1 to U+03C1) give 0 to 16, ς and σ both give 17, and τ to ω follow up
  // to 23. Capitals use the same indices, skipping the unassigned U+03A2. For example, ω (U+03C9)
  // gives 17 + 6 = 23. Only German gets capitalised names.
  std::size_t i;
  if (c >= 0x03B1 && c <= 0x03C1) i = c - 0x03B1;
  else if (c == 0x03C2) i = sigma;
  else if (c >= 0x03C3 && c <= 0x03C9) i = sigma + (c - 0x03C3);
  else if (c >= 0x0391 && c <= 0x03A1) i = c - 0x0391;
  else if (c >= 0x03A3 && c <= 0x03A9) i = sigma + (c - 0x03A3);
  else return std::nullopt;
  std::string_view name = tables::greek_names[i];
  return value_ == De ? capitalised(name) : std::string(name);
}

std::optional<char32_t> unaccented(char32_t c) noexcept {
  // Binary search, so accent_pairs must be non-empty and sorted by accented code point; the range
  // test rejects most characters before any search.
  auto pairs = tables::accent_pairs();
  if (c < pairs.front().accented || c > pairs.back().accented) return std::nullopt;
  auto it = std::lower_bound(pairs.begin(), pairs.end(), c,
                             [](const tables::AccentPair& p, char32_t x) { return p.accented < x; });
  if (it == pairs.end() || it->accented != c) return std::nullopt;
  return static_cast<char32_t>(it->base);
}

std::size_t thousands_groups(std::u32string_view rest) noexcept {
  // Looks at no more than 64 characters, reading groups at a stride of four: three digits, then
  // one white space character. "234 567 kg" gives 2, "2345" and "23 456" give 0, and text that
  // does not start with a digit gives 0.
  rest = rest.substr(0, std::min<std::size_t>(rest.size(), 64));
  for (std::size_t k = 0;; ++k) {
    std::size_t start = 4 * k;
    std::size_t digits = 0;
    while (start + digits < rest.size() && is_ascii_digit(rest[start + digits])) ++digits;
    if (digits == 0) return k;
    if (digits != 3) return 0;
    std::size_t after = start + 3;
    if (after >= rest.size() || !is_white_space(rest[after])) return k + 1;
  }
}

std::string spell_symbols(std::string_view word, Lang lang, rewrite::Rules rules) {
  // Words without '/', '+' or '@' are returned as they are and skip the per-piece rewrite below.
  if (word.find_first_of("/+@") == std::string_view::npos) return std::string(word);

  std::string text;
  auto [stem, tail] = split_slash(word);
  auto pieces = split_on(stem, '/');
  // A slash list of words such as "and/or," becomes "and or,". Every piece must have two or more
  // letters and must not be in tables::units; otherwise the slash stays.
  if (pieces.size() >= 2 && std::all_of(pieces.begin(), pieces.end(), is_spelled_piece)) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) text.push_back(' ');
      text.append(pieces[i]);
    }
    text.append(tail);
  } else if (word.find_first_of("+@") == std::string_view::npos) {
    return std::string(word);
  } else {
    StringAppender out;
    for (auto ch : base::utf8::chars(word)) {
      // Each '+' or '@' is replaced by its spoken word, and pop_whitespace then removes white
      // space left at the end.
      if (ch.c == U'+' || ch.c == U'@') out.push_spoken(*symbol_word(lang, static_cast<char>(ch.c)));
      else out.push(ch.c);
    }
    out.pop_whitespace();
    text = out.str();
  }

  std::string result;
  result.reserve(text.size());
  bool first = true;
  // Each space-separated piece goes through rewrite_word; pieces for which it returns nothing are
  // kept as they are.
  for (std::string_view piece : split_on(text, ' ')) {
    if (!first) result.push_back(' ');
    first = false;
    if (auto rewritten = rewrite::rewrite_word(piece, lang, rules)) result += *rewritten;
    else result.append(piece);
  }
  return result;
}

std::string normalize_text(std::string_view text, Lang lang, rewrite::Rules rules) {
  std::u32string chars = base::utf8::decode(text);
  StringAppender buffer = CharPass(chars, lang).run();
  // White space left at the end of the pass is removed before rewriting.
  buffer.pop_whitespace();
  std::string rewritten = rewrite::rewrite_text(
      buffer.str(), lang, rules, [&](std::string_view word) { return spell_symbols(word, lang, rules); });

  while (!rewritten.empty() && rewritten.back() == '"') rewritten.pop_back();
  // "He said 'stop.'" keeps its full stop, not the closing apostrophe.
  std::size_t n = rewritten.size();
  // Only one final apostrophe directly after '.', '!', '?', ',' or ';' is dropped; every trailing
  // double quote has already been removed above.
  if (n >= 2 && rewritten[n - 1] == '\'' && std::string_view(".!?,;").find(rewritten[n - 2]) != std::string_view::npos)
    rewritten.pop_back();
  return rewritten;
}

}  // namespace vtts::preprocess
