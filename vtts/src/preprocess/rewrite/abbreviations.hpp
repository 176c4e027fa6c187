#pragma once
// Abbreviations and ordinal titles.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::abbreviations {

std::optional<MultiHit> ranks(Words words, Lang lang);
std::optional<std::string> abbreviations(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::abbreviations
