#pragma once
// Digit groups joined by hyphens or underscores (555-123-4567, 12_34_56):
// short groups stay whole, long groups are read digit by digit, underscores
// are spoken. Words that look like dates written with hyphens are left alone.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::dashed_digits {

// Single-word pass: "555-123-4567" gives "555 123 4 5 6 7".
std::optional<std::string> dashed_digits(std::string_view word, Lang lang);

// Whether three hyphen-joined digit parts are a written date: a 4-byte first
// part and a day and month after it (2024-01-15), or a day and month first and
// a 2- or 4-byte last part (15-01-2024, 01-15-24).
bool looks_like_date(const std::array<std::string_view, 3>& parts) noexcept;

// The date test of looks_like_date: each text at most 2 bytes reading as an
// unsigned number ("+" allowed in front) and the two values a day and a month
// in either order ((31, 12) and (12, 31) are true, (13, 13) is false).
bool day_month(std::string_view a, std::string_view b) noexcept;

}  // namespace vtts::preprocess::rewrite::dashed_digits
