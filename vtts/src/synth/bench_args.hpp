#pragma once
// Shared by the synthesizer benchmarks: a comma-separated option value.
#include <string>
#include <string_view>
#include <vector>

namespace vtts::bench {

inline std::vector<std::string> split_commas(std::string_view value) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    parts.emplace_back(value.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

}  // namespace vtts::bench
