#pragma once
// Clock times as said in English (3-30 PM), French (14h30) and German
// (14 Uhr 30). Spanish and Portuguese times are left alone.
#include <optional>
#include <string>
#include <string_view>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::times {

// A written time: "09:05pm," gives hour "9", separator ":", minutes "05",
// rest "pm,".
struct Parts {
  std::string_view hour;     // one or two digits, a leading 0 of two dropped
  char separator = ':';
  std::string_view minutes;  // two to four digits; not checked against 60
  std::string_view rest;
};

// One or two hour digits, one of `separators` (single ASCII characters),
// then at least two minute digits.
std::optional<Parts> parse(std::string_view word, std::string_view separators);

std::optional<std::string> times(std::string_view word, Lang lang);

}  // namespace vtts::preprocess::rewrite::times
