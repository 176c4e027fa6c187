#pragma once
// Unicode character properties and full case mappings (backed by ICU).
// "Alphanumeric" throughout the engine means Alphabetic or Numeric.
#include <string>
#include <string_view>

namespace base::unicode {

bool is_white_space(char32_t c) noexcept;  // White_Space property (includes U+0085, U+3000)
bool is_alphabetic(char32_t c) noexcept;   // Alphabetic property
bool is_numeric(char32_t c) noexcept;      // general category Nd, Nl or No
bool is_alphanumeric(char32_t c) noexcept;
bool is_uppercase(char32_t c) noexcept;    // Uppercase property
bool is_lowercase(char32_t c) noexcept;    // Lowercase property

// Full (one-to-many) mappings of one character, without context:
// to_upper(U+00DF) == "SS", to_lower(U+0130) == "i\u0307".
std::u32string to_upper(char32_t c);
std::u32string to_lower(char32_t c);

// Full mappings of a UTF-8 text (invalid bytes read as U+FFFD). Lower-casing
// maps a capital sigma to the final form at the end of a word, as the Unicode
// Final_Sigma context asks; everything else is the per-character mapping.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// `s` with leading and trailing White_Space characters removed (a view into s).
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

}  // namespace base::unicode
