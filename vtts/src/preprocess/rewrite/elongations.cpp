// Not yet written: the pass takes no word.
#include "preprocess/rewrite/elongations.hpp"

namespace vtts::preprocess::rewrite::elongations {

std::optional<std::string> elongations(std::string_view, Lang) { return std::nullopt; }

}  // namespace vtts::preprocess::rewrite::elongations
