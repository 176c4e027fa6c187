#pragma once
// English words stretched for emphasis: every run of three or more equal
// letters among a e i o u y h w collapses to one ("sooo" gives "so").
// Other languages are left alone.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::elongations {

// Nothing unless the stem is at least 3 ASCII letters, one of them lower
// case, holding such a run; trailing punctuation is kept.
std::optional<std::string> elongations(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::elongations
