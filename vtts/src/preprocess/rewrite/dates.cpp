#include "preprocess/rewrite/dates.hpp"

namespace vtts::preprocess::rewrite::dates {

std::optional<std::string> dates(std::string_view word, Lang /*lang*/) {
  // First number: one or two digits, then a slash with something after it.
  auto first = digits(word, 1, 2);
  if (!first) return std::nullopt;
  std::string_view rest = first->second;
  if (!rest.starts_with('/') || rest.size() < 2) return std::nullopt;

  auto second = digits(rest.substr(1), 1, 2);
  if (!second) return std::nullopt;
  rest = second->second;

  // Third number: two to four digits after a slash. With fewer the rest keeps
  // the slash and fails the suffix test below.
  std::optional<std::string_view> third;
  if (rest.starts_with('/') && rest.size() >= 2) {
    if (auto year = digits(rest.substr(1), 2, 4)) {
      third = year->first;
      rest = year->second;
    }
  }
  if (!suffix(rest)) return std::nullopt;

  std::string out(first->first);
  out.push_back('-');
  out.append(second->first);
  if (third) {
    out.push_back(' ');
    out.append(*third);
  }
  out.append(rest);
  return out;
}

}  // namespace vtts::preprocess::rewrite::dates
