/*
 * Answers Unicode property and case questions, using an ASCII fast path and ICU for everything
 * else. Case mapping of text decodes UTF-8 to code points, converts them to UTF-16, runs an ICU
 * string mapper with the root locale through map16, and converts back, so one character can become
 * several. Values past U+10FFFF fail every property test. Trimming walks UTF-8 with utf8::next, so
 * invalid bytes read as U+FFFD, which is not white space, and they stop the trim.
 */
#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

#include "base/utf8.hpp"

namespace base::unicode {
namespace {

// ICU property lookups take UChar32, so anything above the last code point is rejected first and
// reads as having no property.
bool in_range(char32_t c) noexcept { return c <= 0x10FFFF; }

using Mapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Maps a UTF-16 buffer with the root locale, growing the output once if needed.
std::u16string map16(const std::u16string& in, Mapper fn) {
  // Full mappings can expand, so three units per input unit plus slack usually fits in one call; a
  // single character gets 7 units.
  std::u16string out(in.size() * 3 + 4, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = fn(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                 reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &err);
  // On overflow ICU reports the length it needs in n, so the second call gets an exact-size
  // buffer.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), u'\0');
    err = U_ZERO_ERROR;
    n = fn(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
           reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &err);
  }
  // Any other ICU failure leaves the text unmapped rather than returning a partial buffer.
  if (U_FAILURE(err)) return in;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::u16string to_utf16(std::u32string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // Supplementary characters split into a surrogate pair; for example, U+1F600 becomes D83D
    // DE00. Lone surrogates and out-of-range values become U+FFFD.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(u'\uFFFD');
    } else if (c > 0x10FFFF) {
      out.push_back(u'\uFFFD');
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::u32string to_utf32(const std::u16string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (U16_IS_LEAD(u) && i + 1 < s.size() && U16_IS_TRAIL(s[i + 1])) {
      out.push_back(static_cast<char32_t>(U16_GET_SUPPLEMENTARY(u, s[i + 1])));
      ++i;
    } else {
      // An unpaired surrogate passes through as its own value, and utf8::append later writes it as
      // U+FFFD.
      out.push_back(u);
    }
  }
  return out;
}

bool is_ascii(std::string_view s) noexcept {
  for (unsigned char b : s)
    if (b >= 0x80) return false;
  return true;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return in_range(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) noexcept {
  // Setting bit 0x20 folds ASCII capitals to lowercase ('Z' 0x5A becomes 0x7A 'z'), so one range
  // test covers both cases.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return in_range(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (!in_range(c)) return false;
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) noexcept { return is_alphabetic(c) || is_numeric(c); }

bool is_uppercase(char32_t c) noexcept {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return in_range(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lowercase(char32_t c) noexcept {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return in_range(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

std::u32string to_upper(char32_t c) {
  if (c < 0x80) return std::u32string(1, (c >= 'a' && c <= 'z') ? c - 32 : c);
  return to_utf32(map16(to_utf16(std::u32string_view(&c, 1)), u_strToUpper));
}

std::u32string to_lower(char32_t c) {
  if (c < 0x80) return std::u32string(1, (c >= 'A' && c <= 'Z') ? c + 32 : c);
  return to_utf32(map16(to_utf16(std::u32string_view(&c, 1)), u_strToLower));
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return out;
  }
  return utf8::encode(to_utf32(map16(to_utf16(utf8::decode(s)), u_strToUpper)));
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
  }
  return utf8::encode(to_utf32(map16(to_utf16(utf8::decode(s)), u_strToLower)));
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t p = pos;
    // Decoding into a copy of pos means the position only moves past characters that are white
    // space.
    if (!is_white_space(utf8::next(s, p))) break;
    pos = p;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) noexcept {
  // Walk forward, remembering where the last non-space character ended.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = utf8::next(s, pos);
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

}  // namespace base::unicode
