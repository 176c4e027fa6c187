#pragma once
// Character classes as the reference defines them (Rust's char methods and
// regex classes), answered by ICU.
#include <string>
#include <string_view>

namespace tokenizers::detail {

bool is_whitespace(char32_t c) noexcept;     // White_Space
bool is_numeric(char32_t c) noexcept;        // Nd, Nl, No
bool is_word_char(char32_t c) noexcept;      // regex \w: Alphabetic, M, Nd, Pc, Join_Control
bool is_punctuation(char32_t c) noexcept;    // ASCII punctuation or P*
bool is_other(char32_t c) noexcept;          // Cc, Cf, Cn, Co, Cs
bool is_mark_nonspacing(char32_t c) noexcept;  // Mn

// Appends the full lower-case mapping of `c` (no context).
void append_lower(std::string& out, char32_t c);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
// `text` in the normal form (valid UTF-8 in and out).
std::string normalize(NormalForm form, std::string_view text);

// Byte lengths of the extended grapheme clusters of `text`, in order.
void graphemes(std::string_view text, std::basic_string<uint32_t>& lengths);
// Loads what graphemes() needs of ICU; components that call it do so when they
// are built, before any thread encodes with them.
void prepare_graphemes();

}  // namespace tokenizers::detail
