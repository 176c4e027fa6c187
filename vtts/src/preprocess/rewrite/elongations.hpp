#pragma once
// Stretched words.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::elongations {

std::optional<std::string> elongations(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::elongations
