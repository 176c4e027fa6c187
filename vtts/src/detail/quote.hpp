#pragma once
// Text quoted for messages: in double quotes with backslash escapes, so an
// empty value or one with blanks reads unambiguously: "a \"b\"\n".
#include <string>
#include <string_view>

namespace vtts::detail {

std::string debug_quoted(std::string_view text);

}  // namespace vtts::detail
