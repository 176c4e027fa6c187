// Not yet written: the pass takes no word.
#include "preprocess/rewrite/dashed_digits.hpp"

namespace vtts::preprocess::rewrite::dashed_digits {

std::optional<std::string> dashed_digits(std::string_view, Lang) { return std::nullopt; }

}  // namespace vtts::preprocess::rewrite::dashed_digits
