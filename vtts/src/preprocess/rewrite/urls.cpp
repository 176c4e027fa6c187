// Not yet written: the pass takes no word.
#include "preprocess/rewrite/urls.hpp"

namespace vtts::preprocess::rewrite::urls {

std::optional<std::string> urls(std::string_view, Lang) { return std::nullopt; }

}  // namespace vtts::preprocess::rewrite::urls
