#pragma once
// UTF-8 decoding and encoding. Characters are Unicode scalar values (char32_t).
// Decoding never fails: each maximal invalid subsequence becomes U+FFFD, as
// the WHATWG/Unicode "substitution of maximal subparts" practice describes.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// Decodes the character starting at byte `pos` (pos < s.size()) and advances
// `pos` past it. Invalid or truncated sequences yield U+FFFD and advance past
// the maximal invalid subpart (at least one byte).
char32_t next(std::string_view s, std::size_t& pos) noexcept;

// Number of bytes of the valid sequence at `pos`, or 0 when it is invalid.
std::size_t valid_length(std::string_view s, std::size_t pos) noexcept;

bool is_valid(std::string_view s) noexcept;

// Copy of `s` with every invalid subsequence replaced by U+FFFD (the boundary
// form: everything past the engine's API is valid UTF-8).
std::string to_valid(std::string_view s);

std::u32string decode(std::string_view s);

// Appends the UTF-8 form of `c`; surrogates and values past U+10FFFF append U+FFFD.
void append(std::string& out, char32_t c);
std::string encode(char32_t c);
std::string encode(std::u32string_view s);

// Count of characters (scalar values after replacement) in `s`.
std::size_t char_count(std::string_view s) noexcept;

// Encoded length of a valid scalar value.
constexpr std::size_t encoded_length(char32_t c) noexcept {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Iterates the characters of a string: `for (auto [c, offset, len] : chars(s))`.
struct CharAt {
  char32_t c;
  std::size_t offset;  // byte offset of the character in the string
  std::size_t length;  // bytes it occupies (an invalid subpart's length for U+FFFD)
};

class Chars {
 public:
  explicit Chars(std::string_view s) noexcept : s_(s) {}
  class iterator {
   public:
    iterator(std::string_view s, std::size_t pos) noexcept : s_(s), pos_(pos) { load(); }
    CharAt operator*() const noexcept { return cur_; }
    iterator& operator++() noexcept {
      pos_ = next_;
      load();
      return *this;
    }
    bool operator==(const iterator& o) const noexcept { return pos_ == o.pos_; }

   private:
    void load() noexcept {
      if (pos_ < s_.size()) {
        std::size_t p = pos_;
        char32_t c = next(s_, p);
        cur_ = {c, pos_, p - pos_};
        next_ = p;
      }
    }
    std::string_view s_;
    std::size_t pos_;
    std::size_t next_ = 0;
    CharAt cur_{};
  };
  iterator begin() const noexcept { return {s_, 0}; }
  iterator end() const noexcept { return {s_, s_.size()}; }

 private:
  std::string_view s_;
};

inline Chars chars(std::string_view s) noexcept { return Chars(s); }

}  // namespace base::utf8
