// Not yet written: the pass takes no word.
#include "preprocess/rewrite/dates.hpp"

namespace vtts::preprocess::rewrite::dates {

std::optional<std::string> dates(std::string_view, Lang) { return std::nullopt; }

}  // namespace vtts::preprocess::rewrite::dates
