#pragma once
// Web addresses.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::urls {

std::optional<std::string> urls(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::urls
