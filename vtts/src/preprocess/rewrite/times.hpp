#pragma once
// Clock times.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::times {

std::optional<std::string> times(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::times
