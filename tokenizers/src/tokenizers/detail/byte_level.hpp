#pragma once
// GPT-2's byte-to-char table: every byte gets a printable char (the printable
// Latin-1 bytes map to themselves, the rest to U+0100 onwards), so byte-level
// vocabularies are plain strings.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tokenizers::detail {

// UTF-8 form of the char standing for `byte`.
std::string_view byte_char(uint8_t byte) noexcept;
// The byte that `c` stands for, if it is one of the 256 chars.
std::optional<uint8_t> char_byte(char32_t c) noexcept;

}  // namespace tokenizers::detail
