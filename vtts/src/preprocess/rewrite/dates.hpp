#pragma once
// Written dates.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::dates {

std::optional<std::string> dates(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::dates
