#pragma once
// E-mail addresses: local@label.label..., read with the language's words for
// the separators.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::emails {

// "first.last@example.co.uk." reads "first dot last at example dot co dot U-K."
// in English; nothing when the word is not an address followed only by
// suffix characters.
std::optional<std::string> emails(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::emails
