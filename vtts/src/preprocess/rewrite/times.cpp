// Not yet written: the pass takes no word.
#include "preprocess/rewrite/times.hpp"

namespace vtts::preprocess::rewrite::times {

std::optional<std::string> times(std::string_view, Lang) { return std::nullopt; }

}  // namespace vtts::preprocess::rewrite::times
