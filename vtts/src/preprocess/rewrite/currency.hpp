#pragma once
// Amounts of money: symbols, cents and scale words.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::currency {

std::optional<MultiHit> scaled(Words words, Lang lang);
std::optional<std::string> currency(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::currency
