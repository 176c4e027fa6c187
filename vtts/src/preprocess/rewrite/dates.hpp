#pragma once
// Dates written with slashes (12/25, 12/25/2024), written with a hyphen
// between the first two numbers so they are read as a date.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::dates {

// Single-word pass: "12/25/2024" gives "12-25 2024". The numbers are copied as
// written and not validated (99/99 gives 99-99). The language is not used.
std::optional<std::string> dates(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::dates
