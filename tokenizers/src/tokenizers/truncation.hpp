#pragma once
// The truncation and padding sections of tokenizer.json, as they apply to one
// sequence encoded without special tokens.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tokenizers/detail/json_fwd.hpp"
#include "tokenizers/error.hpp"

namespace tokenizers {

enum class Direction { Left, Right };

struct Truncation {
  enum class Strategy { LongestFirst, OnlyFirst, OnlySecond };
  std::size_t max_length = 512;
  std::size_t stride = 0;
  Strategy strategy = Strategy::LongestFirst;
  Direction direction = Direction::Right;  // Right keeps the first max_length ids
};

struct Padding {
  std::optional<std::size_t> fixed_length;  // none: pad to the sequence's own length ("BatchLongest")
  Direction direction = Direction::Right;
  std::optional<std::size_t> pad_to_multiple_of;
  uint32_t pad_id = 0;
  uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

Truncation read_truncation(const detail::Json& config);
Padding read_padding(const detail::Json& config);
detail::Json truncation_to_json(const Truncation& t);
detail::Json padding_to_json(const Padding& p);

// Cuts `ids` to max_length from the configured side; fails where the
// reference refuses (a second sequence asked for, a stride not below the length).
[[nodiscard]] std::expected<void, Error> truncate(std::vector<uint32_t>& ids, const Truncation& t);
void pad(std::vector<uint32_t>& ids, const Padding& p);

}  // namespace tokenizers
