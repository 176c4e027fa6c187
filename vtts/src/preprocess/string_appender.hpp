#pragma once
// The output buffer of the character pass: characters appended at the end,
// with the few edits that keep spacing and punctuation tidy.
#include <cstddef>
#include <string>
#include <string_view>

namespace vtts::preprocess {

class StringAppender {
 public:
  // Appends c. A comma or full stop first takes the place of the white space
  // and weak punctuation in front of it: "wow!." -> "wow.", "a ," -> "a,".
  // Kept in front of it: " # % & ' + @, and $ directly after a digit ("5$.").
  void push(char32_t c);
  // One space, unless empty or already ending in white space.
  void push_whitespace();
  // Removes all trailing white space.
  void pop_whitespace();
  // `text` (UTF-8) as a word of its own: exactly one space on either side,
  // none at the start of the buffer. Each character goes through push().
  void push_spoken(std::string_view text);

  // "12 " -> true: white space at the end, an ASCII digit before it.
  bool ends_with_spaced_digit() const noexcept;

  struct ThousandsLead {
    bool is_lead = false;
    std::size_t digits = 0;  // ASCII digits at the very end of the buffer
  };
  // Whether the digits at the end may lead a French digit-grouped number:
  // 1 to 3 digits, not starting with 0, not part of a word ("a1"), a decimal
  // ("3,5") or an earlier number ("12 345").
  ThousandsLead thousands_lead() const noexcept;

  bool empty() const noexcept { return buf_.empty(); }
  std::size_t size() const noexcept { return buf_.size(); }
  char32_t back() const noexcept { return buf_.back(); }
  std::u32string_view chars() const noexcept { return buf_; }
  void reserve(std::size_t chars) { buf_.reserve(chars); }
  // Keeps the first n characters (n <= size()).
  void truncate(std::size_t n) { buf_.resize(n); }

  // The buffer as UTF-8.
  std::string str() const;

 private:
  bool removable_before_stop(std::size_t i) const noexcept;

  std::u32string buf_;
};

}  // namespace vtts::preprocess
