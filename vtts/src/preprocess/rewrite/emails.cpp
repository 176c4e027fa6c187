// Not yet written: the pass takes no word.
#include "preprocess/rewrite/emails.hpp"

namespace vtts::preprocess::rewrite::emails {

std::optional<std::string> emails(std::string_view, Lang) { return std::nullopt; }

}  // namespace vtts::preprocess::rewrite::emails
