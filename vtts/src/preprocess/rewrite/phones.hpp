#pragma once
// Telephone numbers.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::phones {

std::optional<std::string> phones(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::phones
