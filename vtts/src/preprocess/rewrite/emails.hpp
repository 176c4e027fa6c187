#pragma once
// E-mail addresses.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::emails {

std::optional<std::string> emails(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::emails
