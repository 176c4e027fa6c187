/*
 * Turns a line of text into speakable words. rewrite_text cuts the text at single spaces. At each
 * position it first offers the remaining words to the multi-word passes: scaled currency, digit
 * runs, a numbers pass that also sees the previous output, and ranks. When none of them takes the
 * words, it tries the single-word passes through rewrite_word and then the caller's fallback. A
 * multi-word hit advances the position by the words it consumed, and the outputs are joined again
 * with one space each. The other functions are shared helpers for peeling trailing punctuation,
 * reading leading digits and spelling short tokens letter by letter.
 */
#include "preprocess/rewrite/rewrite.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"
#include "preprocess/rewrite/abbreviations.hpp"
#include "preprocess/rewrite/currency.hpp"
#include "preprocess/rewrite/dashed_digits.hpp"
#include "preprocess/rewrite/dates.hpp"
#include "preprocess/rewrite/elongations.hpp"
#include "preprocess/rewrite/emails.hpp"
#include "preprocess/rewrite/numbers.hpp"
#include "preprocess/rewrite/phones.hpp"
#include "preprocess/rewrite/times.hpp"
#include "preprocess/rewrite/urls.hpp"

namespace vtts::preprocess::rewrite {
namespace {

using SinglePass = std::optional<std::string> (*)(std::string_view, Lang);

// The single-word passes in bit order.
constexpr std::pair<Rule, SinglePass> single_passes[] = {
    {Rule::Numbers, numbers::numbers},
    {Rule::Currency, currency::currency},
    {Rule::DashedDigits, dashed_digits::dashed_digits},
    {Rule::Emails, emails::emails},
    {Rule::Urls, urls::urls},
    {Rule::Abbreviations, abbreviations::abbreviations},
    {Rule::Elongations, elongations::elongations},
    {Rule::Phones, phones::phones},
    {Rule::Times, times::times},
    {Rule::Dates, dates::dates},
};

// Cuts at every single U+0020 without merging, so two spaces give an empty word between them and
// the empty text gives one empty word. Joining the words with one space restores the text exactly;
// for example " a " gives "", "a", "".
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    std::size_t space = text.find(' ', start);
    if (space == std::string_view::npos) {
      // The last piece is always pushed, even when empty, so the result is never empty.
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
}

}  // namespace

std::string rewrite_text(std::string_view text, Lang lang, Rules rules, const Fallback& fallback) {
  std::vector<std::string_view> words = split_words(text);
  std::vector<std::string> outputs;
  outputs.reserve(words.size());
  std::size_t pos = 0;
  std::size_t digit_run_from = 0;  // starts before this are known digit-run misses
  while (pos < words.size()) {
    Words rest(words.data() + pos, words.size() - pos);
    std::optional<MultiHit> hit;
    if (rules.has(Rule::Currency)) hit = currency::scaled(rest, lang);
    if (!hit && rules.has(Rule::Numbers)) {
      // scan_digit_run reports how many starts from pos it has ruled out. Recording pos plus that
      // count lets later positions below it skip the scan instead of rescanning from every word.
      if (pos >= digit_run_from) {
        auto scan = numbers::scan_digit_run(rest, lang);
        hit = std::move(scan.hit);
        if (!hit) digit_run_from = pos + scan.rejected_starts;
      }
      // Runs when the digit-run scan found nothing or was skipped. ending_in gets the last emitted
      // output, not the raw previous word, or none at the start of the text.
      if (!hit) {
        std::optional<std::string_view> previous;
        if (!outputs.empty()) previous = outputs.back();
        hit = numbers::ending_in(previous, rest, lang);
      }
    }
    if (!hit && rules.has(Rule::Abbreviations)) hit = abbreviations::ranks(rest, lang);
    if (hit) {
      // A pass never consumes less than one word or more than it was given.
      std::size_t consumed = std::clamp<std::size_t>(hit->consumed, 1, rest.size());
      outputs.push_back(std::move(hit->text));
      pos += consumed;
      continue;
    }
    // No multi-word pass took the word, so exactly one output is made for it: from a single-word
    // pass or, failing that, from the fallback.
    auto word = rewrite_word(words[pos], lang, rules);
    outputs.push_back(word ? std::move(*word) : fallback(words[pos]));
    ++pos;
  }

  // Counts one byte per output for the n-1 joining spaces, with one to spare. For example, outputs
  // "a" and "bc" reserve 2+3=5 for the 4-byte result.
  std::size_t total = outputs.size();
  for (const auto& o : outputs) total += o.size();
  std::string joined;
  joined.reserve(total);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += outputs[i];
  }
  return joined;
}

// Passes are tried in the order of single_passes and the first non-empty result wins, so a word
// two passes could read goes to the earlier one. With no enabled rule, nothing is tried.
std::optional<std::string> rewrite_word(std::string_view word, Lang lang, Rules rules) {
  for (const auto& [rule, pass] : single_passes) {
    if (!rules.has(rule)) continue;
    if (auto text = pass(word, lang)) return text;
  }
  return std::nullopt;
}

bool is_suffix_char(char32_t c) noexcept {
  switch (c) {
    case U'!':
    case U'?':
    case U'.':
    case U':':
    case U',':
    case U';':
    case U'\u2026': return true;
    default: return false;
  }
}

std::pair<std::string_view, std::string_view> split_suffix(std::string_view word) noexcept {
  // Find where the trailing run of suffix characters starts, walking forward so
  // that multi-byte characters decode whole.
  std::size_t run_start = 0;
  bool in_run = false;
  for (auto ch : base::utf8::chars(word)) {
    if (is_suffix_char(ch.c)) {
      if (!in_run) {
        run_start = ch.offset;
        in_run = true;
      }
    } else {
      // A non-suffix character ends the run, so only the final run counts. "a.b," splits at the
      // comma, and "wow!)" keeps an empty suffix because ')' ends the word.
      in_run = false;
    }
  }
  // With no trailing run, the whole word is the stem and the suffix is empty.
  std::size_t cut = in_run ? run_start : word.size();
  return {word.substr(0, cut), word.substr(cut)};
}

// Returns the input view itself, so empty text gives an engaged optional holding an empty view.
std::optional<std::string_view> suffix(std::string_view text) noexcept {
  for (auto ch : base::utf8::chars(text))
    if (!is_suffix_char(ch.c)) return std::nullopt;
  return text;
}

// Counts the whole leading digit run but keeps at most max of it; any extra digits go to the
// second part. For example, "123456abc" with min 1 and max 4 gives "1234" and "56abc". A min of 0
// accepts text with no digits.
std::optional<std::pair<std::string_view, std::string_view>> digits(std::string_view text,
                                                                    std::size_t min,
                                                                    std::size_t max) noexcept {
  std::size_t count = 0;
  while (count < text.size() && text[count] >= '0' && text[count] <= '9') ++count;
  std::size_t k = std::min(count, max);
  if (k < min) return std::nullopt;
  return std::pair{text.substr(0, k), text.substr(k)};
}

bool all_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string spell_short(std::string_view word) {
  auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  // Subtracting 32 maps an ASCII lower-case letter to its upper case.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  // Any two ASCII bytes qualify, not only letters: "42" gives "4-2" and "a." gives "A-.".
  if (word.size() == 2 && is_ascii(word[0]) && is_ascii(word[1])) {
    return std::string{upper(word[0]), '-', upper(word[1])};
  }
  // Only all-lower or all-upper www is spelled; "wWw" and every other word longer than two bytes
  // come back unchanged.
  if (word == "www" || word == "WWW") return "W-W-W";
  return std::string(word);
}

}  // namespace vtts::preprocess::rewrite
