/*
 * Implements the UTF-32 output buffer of the character pass. `push` drops trailing white space and
 * weak punctuation before a comma or full stop, as judged by `removable_before_stop`.
 * `push_whitespace` and `push_spoken` keep word spacing to a single space.
 * `ends_with_spaced_digit` and `thousands_lead` inspect the end of the buffer so callers can
 * decide on French digit grouping. `str` encodes the result to UTF-8.
 */
#include "preprocess/string_appender.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace vtts::preprocess {
namespace {

bool is_ascii_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }

// The four ASCII punctuation runs: ! to /, : to @, [ to ` and { to ~.
bool is_ascii_punctuation(char32_t c) noexcept {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Punctuation that a following comma or full stop never replaces.
bool is_kept_before_stop(char32_t c) noexcept {
  switch (c) {
    case U'"':
    case U'#':
    case U'%':
    case U'&':
    case U'\'':
    case U'+':
    case U'@':
    case U'$': return true;
    default: return false;
  }
}

}  // namespace

bool StringAppender::removable_before_stop(std::size_t i) const noexcept {
  char32_t c = buf_[i];
  if (base::unicode::is_white_space(c)) return true;
  // A $ directly after a digit stays ("5$." keeps it); anywhere else it is removed, so "a $."
  // becomes "a.".
  if (c == U'$') return i == 0 || !is_ascii_digit(buf_[i - 1]);
  return is_ascii_punctuation(c) && !is_kept_before_stop(c);
}

void StringAppender::push(char32_t c) {
  // Pops repeatedly, so "a ! ," becomes "a,"; popping stops at the first character that is kept,
  // such as a letter or a %.
  if ((c == U',' || c == U'.') && !buf_.empty()) {
    while (!buf_.empty() && removable_before_stop(buf_.size() - 1)) buf_.pop_back();
  }
  buf_.push_back(c);
}

void StringAppender::push_whitespace() {
  if (buf_.empty() || base::unicode::is_white_space(buf_.back())) return;
  buf_.push_back(U' ');
}

void StringAppender::pop_whitespace() {
  while (!buf_.empty() && base::unicode::is_white_space(buf_.back())) buf_.pop_back();
}

void StringAppender::push_spoken(std::string_view text) {
  push_whitespace();
  for (auto ch : base::utf8::chars(text)) push(ch.c);
  // A comma or full stop in `text` can remove the space before it, so pushing "." after "a " gives
  // "a. ".
  if (buf_.empty() || !base::unicode::is_white_space(buf_.back())) buf_.push_back(U' ');
}

bool StringAppender::ends_with_spaced_digit() const noexcept {
  std::size_t n = buf_.size();
  // At least one trailing white space character is required; "12" with no space gives false.
  if (n == 0 || !base::unicode::is_white_space(buf_[n - 1])) return false;
  while (n > 0 && base::unicode::is_white_space(buf_[n - 1])) --n;
  return n > 0 && is_ascii_digit(buf_[n - 1]);
}

StringAppender::ThousandsLead StringAppender::thousands_lead() const noexcept {
  std::size_t end = buf_.size();
  std::size_t start = end;
  while (start > 0 && is_ascii_digit(buf_[start - 1])) --start;
  ThousandsLead lead{false, end - start};
  // `digits` is reported even when the digits cannot lead a group; the check also rejects "0" and
  // "012", and 4 or more digits.
  if (lead.digits < 1 || lead.digits > 3 || buf_[start] == U'0') return lead;
  if (start == 0) {
    lead.is_lead = true;
    return lead;
  }
  char32_t before = buf_[start - 1];
  // A letter or digit before the run makes it part of a word ("a1"), and a comma or full stop
  // makes it a decimal ("3,5").
  if (base::unicode::is_alphanumeric(before) || before == U',' || before == U'.') return lead;
  std::size_t j = start;
  while (j > 0 && base::unicode::is_white_space(buf_[j - 1])) --j;
  // For "12 345", the white space before 345 is skipped and the 2 found before it marks 345 as
  // part of an earlier number, so it is not a lead.
  lead.is_lead = j == 0 || !is_ascii_digit(buf_[j - 1]);
  return lead;
}

std::string StringAppender::str() const { return base::utf8::encode(buf_); }

}  // namespace vtts::preprocess
