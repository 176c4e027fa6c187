// Not yet written: the pass takes no word.
#include "preprocess/rewrite/abbreviations.hpp"

namespace vtts::preprocess::rewrite::abbreviations {

std::optional<MultiHit> ranks(Words, Lang) { return std::nullopt; }
std::optional<std::string> abbreviations(std::string_view, Lang) { return std::nullopt; }

}  // namespace vtts::preprocess::rewrite::abbreviations
