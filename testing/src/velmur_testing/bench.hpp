#pragma once
// What every benchmark program needs besides the code it measures: clocks, the
// median and percentiles of a set of runs, the two timing loops the programs
// share, comma-separated option values, and buffers on whole cache lines for
// the yardstick reads.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace velmur::bench {

// Milliseconds on the steady clock since `start`.
double ms_since(std::chrono::steady_clock::time_point start);
// Seconds on the steady clock (from its arbitrary epoch).
double wall_seconds();
// The calling thread's CPU seconds: a one-thread run timed by them does not
// count the time it spent descheduled on a busy machine.
double thread_cpu_seconds();
// The whole process's CPU milliseconds, summed over its threads.
double process_cpu_ms();

// The middle of the sorted values, the upper one of the two for an even
// count; 0 for none.
double median(std::vector<double> v);
// The q-quantile (0 <= q <= 1) of v, sorted in place: the value at index
// floor(q * (n - 1)), so the 0.5-quantile of an even count is the lower middle;
// 0 for none.
double percentile(std::vector<double>& v, double q);

// The median over `runs` runs of the mean seconds of one call over a pass of
// `calls` calls f(0) .. f(calls - 1), after one untimed pass to warm up.
double median_seconds_per_call(std::size_t runs, std::size_t calls, const std::function<void(std::size_t)>& f);

// Calls f once to warm up, then doubles a batch until one takes more than
// 2 ms, enough to swamp the clock's resolution; returns the calls in a batch.
// Timed in the calling thread's CPU time or in wall time.
template <class F>
int batch_size(F&& f, bool thread_cpu) {
  const auto now = [thread_cpu] { return thread_cpu ? thread_cpu_seconds() : wall_seconds(); };
  f();
  int per_batch = 1;
  for (;;) {
    const double t0 = now();
    for (int i = 0; i < per_batch; ++i) f();
    if (now() - t0 > 0.002 || per_batch > (1 << 20)) break;
    per_batch *= 2;
  }
  return per_batch;
}

// Seconds per call in the fastest of `batches` batches of `per_batch` calls:
// the minimum, not the median, since on a shared machine interference only
// ever slows a batch down.
template <class F>
double fastest_batch_seconds(F&& f, int per_batch, int batches, bool thread_cpu) {
  const auto now = [thread_cpu] { return thread_cpu ? thread_cpu_seconds() : wall_seconds(); };
  double best = 1e30;
  for (int b = 0; b < batches; ++b) {
    const double t0 = now();
    for (int i = 0; i < per_batch; ++i) f();
    best = std::min(best, (now() - t0) / per_batch);
  }
  return best;
}

// Both of the above: seconds per call in the fastest of `batches` batches.
template <class F>
double fastest_seconds_per_call(F&& f, int batches, bool thread_cpu) {
  const int per_batch = batch_size(f, thread_cpu);
  return fastest_batch_seconds(f, per_batch, batches, thread_cpu);
}

// "a,b" -> {"a", "b"}; an empty value is one empty part.
std::vector<std::string> split_commas(std::string_view value);
// "1,2" -> {1, 2}; std::stoul throws on a part that is not a number, which
// ends the benchmark with its message.
std::vector<std::size_t> split_sizes(std::string_view value);

// A plain read of n floats, as fast as memory delivers them: a sum the
// compiler must keep, over 64 running sums so that the adds vectorise.
inline float read_all(const float* v, std::size_t n) {
  constexpr std::size_t kLanes = 64;
  float s[kLanes] = {};
  for (std::size_t i = 0; i + kLanes <= n; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) s[j] += v[i + j];
  float total = 0.0f;
  for (float x : s) total += x;
  return total;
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
LineBuffer<T> line_buffer(std::size_t n, T value) {
  const std::size_t bytes = std::max<std::size_t>(64, (n * sizeof(T) + 63) / 64 * 64);
  auto* p = static_cast<T*>(std::aligned_alloc(64, bytes));
  if (p == nullptr) throw std::bad_alloc();
  std::fill_n(p, n, value);
  return LineBuffer<T>(p);
}

}  // namespace velmur::bench
