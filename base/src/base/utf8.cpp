/*
 * Decodes and encodes UTF-8 one scalar value at a time. next() is the single decoder: lead_of
 * gives each lead byte's sequence length and allowed second-byte range. valid_length, is_valid,
 * decode, char_count, and to_valid (through chars) all go through it, so they agree on where
 * U+FFFD appears and how many bytes it covers. append is the single encoder and turns surrogates
 * and out-of-range values into U+FFFD.
 */
#include "base/utf8.hpp"

namespace base::utf8 {
namespace {

// Valid second-byte range for each lead byte (Unicode Table 3-7).
struct Lead {
  int length;
  unsigned char lo, hi;
};

Lead lead_of(unsigned char b) noexcept {
  if (b < 0x80) return {1, 0, 0};
  // Bytes 0x80 to 0xC1 cannot start a sequence: they are either continuation bytes, or C0 and C1,
  // which could only encode ASCII in overlong form.
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  // The narrowed second-byte ranges reject overlong three- and four-byte forms (E0, F0), encoded
  // surrogates (ED) and values past U+10FFFF (F4).
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b < 0xED) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

char32_t next(std::string_view s, std::size_t& pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char b0 = p[pos];
  Lead lead = lead_of(b0);
  if (lead.length == 1) {
    ++pos;
    return b0;
  }
  if (lead.length == 0) {
    ++pos;
    return replacement;
  }
  std::size_t i = pos + 1;
  // A bad second byte consumes only the lead, so that byte is read again as the start of the next
  // character.
  if (i >= n || p[i] < lead.lo || p[i] > lead.hi) {
    pos = i;
    return replacement;
  }
  // The mask keeps the lead's payload bits (0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes); for C3 A9, 3
  // << 6 | 0x29 gives U+00E9.
  char32_t c = b0 & (0xFF >> (lead.length + 1));
  c = (c << 6) | (p[i] & 0x3F);
  ++i;
  for (int k = 2; k < lead.length; ++k, ++i) {
    // A later failure consumes everything read so far as one replacement, so E2 82 'z' gives
    // U+FFFD and then 'z'.
    if (i >= n || (p[i] & 0xC0) != 0x80) {
      pos = i;
      return replacement;
    }
    c = (c << 6) | (p[i] & 0x3F);
  }
  pos = i;
  return c;
}

std::size_t valid_length(std::string_view s, std::size_t pos) noexcept {
  std::size_t p = pos;
  char32_t c = next(s, p);
  // next also returns U+FFFD for a genuine encoded EF BF BD, so only that exact three-byte form
  // counts as valid.
  if (c == replacement && !(p - pos == 3 && static_cast<unsigned char>(s[pos]) == 0xEF &&
                            static_cast<unsigned char>(s[pos + 1]) == 0xBF &&
                            static_cast<unsigned char>(s[pos + 2]) == 0xBD)) {
    return 0;
  }
  return p - pos;
}

bool is_valid(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len = valid_length(s, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string to_valid(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (auto ch : chars(s)) append(out, ch.c);
  return out;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(next(s, pos));
  return out;
}

void append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(char32_t c) {
  std::string out;
  append(out, c);
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append(out, c);
  return out;
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    next(s, pos);
    ++count;
  }
  return count;
}

}  // namespace base::utf8
