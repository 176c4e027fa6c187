#pragma once
// Helpers the tensor library's benchmarks share: the median of a set of runs,
// a comma-separated list of sizes from the command line, and buffers on whole
// cache lines for the yardstick reads.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace tensor::bench {

// A plain read of n floats, as fast as memory delivers them: a sum the
// compiler must keep, over 64 running sums so that the adds vectorise.
inline float read_all(const float* v, size_t n) {
  constexpr size_t kLanes = 64;
  float s[kLanes] = {};
  for (size_t i = 0; i + kLanes <= n; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) s[j] += v[i + j];
  float total = 0.0f;
  for (float x : s) total += x;
  return total;
}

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

struct FreeLines {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using LineBuffer = std::unique_ptr<T[], FreeLines>;

// n values set to `value`, starting on a 64-byte line. A yardstick read must
// be the machine's best: vector loads of a buffer that starts mid-line (as a
// large vector's does, 16 bytes in) split a line at every load and stream
// about a fifth slower from memory.
template <class T>
LineBuffer<T> line_buffer(size_t n, T value) {
  const size_t bytes = std::max<size_t>(64, (n * sizeof(T) + 63) / 64 * 64);
  auto* p = static_cast<T*>(std::aligned_alloc(64, bytes));
  if (p == nullptr) throw std::bad_alloc();
  std::fill_n(p, n, value);
  return LineBuffer<T>(p);
}

}  // namespace tensor::bench
