#pragma once
// Digit groups joined by dashes.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::dashed_digits {

std::optional<std::string> dashed_digits(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::dashed_digits
