#pragma once
// Helpers the tensor library's benchmarks share: the median of a set of runs
// and a comma-separated list of sizes from the command line.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tensor::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// "1,2" -> {1, 2}; std::stoul throws on a word that is not a number, which
// ends the benchmark with its message.
inline std::vector<size_t> split_sizes(std::string_view s) {
  std::vector<size_t> out;
  for (size_t at = 0; at <= s.size();) {
    const size_t comma = std::min(s.find(',', at), s.size());
    out.push_back(std::stoul(std::string(s.substr(at, comma - at))));
    at = comma + 1;
  }
  return out;
}

}  // namespace tensor::bench
