// Not yet written: the pass takes no word.
#include "preprocess/rewrite/currency.hpp"

namespace vtts::preprocess::rewrite::currency {

std::optional<MultiHit> scaled(Words, Lang) { return std::nullopt; }
std::optional<std::string> currency(std::string_view, Lang) { return std::nullopt; }

}  // namespace vtts::preprocess::rewrite::currency
