// Not yet written: the pass takes no word.
#include "preprocess/rewrite/phones.hpp"

namespace vtts::preprocess::rewrite::phones {

std::optional<std::string> phones(std::string_view, Lang) { return std::nullopt; }

}  // namespace vtts::preprocess::rewrite::phones
