/*
 * Clocks, order statistics, a shared timing loop and comma-list parsing for the benchmark
 * programs. The steady clock gives wall time and clock_gettime gives thread or process CPU time.
 * median and percentile sort their input and pick one element without interpolating, and
 * median_seconds_per_call hands its per-run means to median.
 */
#include "velmur_testing/bench.hpp"

#include <time.h>

namespace velmur::bench {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double wall_seconds() {
  // Only the difference of two readings means anything, since the steady clock's epoch is
  // arbitrary.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Seconds and nanoseconds both become milliseconds: 2 s and 500000000 ns read 2500.
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  // The index q * (n - 1) is truncated: for n = 4 and q = 0.9, 0.9 * 3 = 2.7 picks index 2, the
  // third smallest.
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

double median_seconds_per_call(std::size_t runs, std::size_t calls, const std::function<void(std::size_t)>& f) {
  // One untimed pass over every index comes first, so the first timed run does not carry
  // first-call costs.
  for (std::size_t i = 0; i < calls; ++i) f(i);
  std::vector<double> t;
  for (std::size_t r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < calls; ++i) f(i);
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                static_cast<double>(calls));
  }
  return median(t);
}

std::vector<std::string> split_commas(std::string_view value) {
  std::vector<std::string> parts;
  // With `at <= size`, a trailing comma or an empty value yields a final empty part. For ",", find
  // gives 0 and the first part is "". at becomes 1 == size, find's npos is clamped to 1, and the
  // second part is "".
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    parts.emplace_back(value.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

std::vector<std::size_t> split_sizes(std::string_view value) {
  std::vector<std::size_t> out;
  // std::stoul reads a leading number and ignores what follows it, so only a part with no leading
  // digits throws.
  for (const std::string& part : split_commas(value)) out.push_back(std::stoul(part));
  return out;
}

}  // namespace velmur::bench
